"""What the board's browser tests run: a database of the test's own, the real
console, the real intercom-board and headless Chromium through chromedriver.

Everything started here is stopped by the test that started it, failing or
not (context managers), and by a watchdog when the test process itself is
killed (ctest's time limit), so that no browser, board or server outlives it.
"""

import atexit
import base64
import contextlib
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

from selenium import webdriver
from selenium.webdriver.common.print_page_options import PrintOptions

SOURCE_DIR = os.environ["INTERCOM_SOURCE_DIR"]
CONSOLE = os.environ["INTERCOM_BINARY"]
BOARD = os.environ["INTERCOM_BOARD_BINARY"]
CHROMIUM = os.environ.get("INTERCOM_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("INTERCOM_CHROMEDRIVER", "/usr/bin/chromedriver")

# The browser's clock is a fixed zone with an offset and no daylight saving,
# so that a time shown in local time is told apart from one shown in UTC.
BROWSER_TZ = "America/Sao_Paulo"

# How long a change may take to reach the page, and the usual bound of a
# wait that should end much sooner.
LIVE_SECONDS = 2.0
WAIT_SECONDS = 20.0


def wait_for(what, check, timeout=WAIT_SECONDS, interval=0.05):
    """Calls check until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception as error:  # a page mid-redraw, a server not up yet
            last = error
        if time.monotonic() >= deadline:
            raise AssertionError("waited %.1f s for %s (last error: %r)" % (timeout, what, last))
        time.sleep(interval)


class Watchdog:
    """A process in a session of its own that waits on a pipe only this
    process writes to; when the pipe closes (this process ends, or is
    killed), it kills the process groups and servers still on its list and
    removes their folders."""

    SCRIPT = r"""
import os, signal, shutil, sys, time
groups, servers, folders = set(), set(), set()
for line in sys.stdin:
    kind, _, value = line.rstrip("\n").partition(" ")
    target = {"group": groups, "server": servers, "folder": folders}[kind.lstrip("-")]
    (target.discard if kind.startswith("-") else target.add)(value)
for group in groups:
    try: os.killpg(int(group), signal.SIGKILL)
    except OSError: pass
for server in servers:
    try:
        pid = int(open(os.path.join(server, "mariadbd.pid")).read())
        os.kill(pid, signal.SIGKILL)
        for _ in range(100):
            os.kill(pid, 0); time.sleep(0.1)
    except (OSError, ValueError): pass
for folder in servers | folders:
    shutil.rmtree(folder, ignore_errors=True)
"""

    def __init__(self):
        self._process = subprocess.Popen(
            [sys.executable, "-c", self.SCRIPT], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, close_fds=True, text=True)

    def tell(self, kind, value):
        try:
            self._process.stdin.write("%s %s\n" % (kind, value))
            self._process.stdin.flush()
        except OSError:
            pass

    def release(self):
        # Anything still on its list at a normal end was left by a test that
        # failed half-way; it goes the same way.
        self._process.stdin.close()
        self._process.wait(timeout=30)


WATCHDOG = None


def watchdog():
    global WATCHDOG
    if WATCHDOG is None:
        WATCHDOG = Watchdog()
        atexit.register(WATCHDOG.release)
    return WATCHDOG


def stop_group(process, grace=5.0):
    """Ends a process started in a session of its own, and all it started."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    # Whatever it started and left behind in its group goes too.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=grace)
    watchdog().tell("-group", process.pid)


def start_group(args, **kwargs):
    process = subprocess.Popen(args, start_new_session=True, close_fds=True, **kwargs)
    watchdog().tell("group", process.pid)
    return process


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def db_files():
    return [os.path.join(SOURCE_DIR, "db", "schema.sql")] + sorted(
        glob.glob(os.path.join(SOURCE_DIR, "db", "migrate-*.sql")))


class Sql:
    """The mariadb client as root over 127.0.0.1 on one port."""

    def __init__(self, port):
        self.port = port

    def run(self, sql, database=""):
        args = ["mariadb", "--no-defaults", "-h127.0.0.1", "-P%d" % self.port, "-uroot",
                "--batch", "--skip-column-names"]
        if database:
            args.append(database)
        done = subprocess.run(args, input=sql, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("SQL refused: %s\n%s" % (done.stderr, sql[:500]))
        return done.stdout


@contextlib.contextmanager
def test_database(port=None):
    """A fresh database with the shipped schema and migrations on the shared
    test server (MYSQL_TCP_PORT), dropped at the end."""
    sql = Sql(port or int(os.environ["MYSQL_TCP_PORT"]))
    name = "board_" + uuid.uuid4().hex[:12]
    sql.run("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_bin" % name)
    try:
        for path in db_files():
            with open(path) as f:
                sql.run(f.read(), name)
        yield name, sql
    finally:
        sql.run("DROP DATABASE IF EXISTS %s" % name)


def db_env(database, port):
    """The settings that point the console or the board at one database;
    the machine's option files and system log play no part."""
    env = dict(os.environ)
    env.update({"INTERCOM_DB_HOST": "127.0.0.1", "INTERCOM_DB_USER": "root",
                "INTERCOM_DB_PASSWORD": "", "INTERCOM_DB_NAME": database,
                "INTERCOM_DB_OPTION_FILE": "/dev/null", "INTERCOM_LOG_FILE": "/dev/null",
                "MYSQL_TCP_PORT": str(port)})
    env.pop("INTERCOM_DB_PASSWORD_FILE", None)
    return env


class PrivateServer:
    """A MariaDB server of the test's own through scripts/db.sh, for the
    tests that stop and start it; the shared test server stays up."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="intercom-board-server-")
        watchdog().tell("server", self.dir)
        self.port = free_port()
        with open(os.path.join(self.dir, "port"), "w") as f:
            f.write("%d\n" % self.port)
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def _script(self, command):
        env = dict(os.environ, INTERCOM_DB_DIR=self.dir)
        env.pop("INTERCOM_DB_EXTRA_OPTIONS", None)
        done = subprocess.run(
            ["bash", "-c", '. "$1"; %s' % command, "bash",
             os.path.join(SOURCE_DIR, "scripts", "db.sh")],
            env=env, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("db.sh %s failed: %s" % (command, done.stderr))

    def start(self):
        self._script("db_start")

    def stop(self):
        self._script("db_stop")

    def kill(self):
        with contextlib.suppress(OSError, ValueError):
            with open(os.path.join(self.dir, "mariadbd.pid")) as f:
                pid = int(f.read())
            os.kill(pid, signal.SIGKILL)
            for _ in range(100):
                os.kill(pid, 0)
                time.sleep(0.1)

    def close(self):
        try:
            self.stop()
        except BaseException:
            self.kill()
            raise
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            watchdog().tell("-server", self.dir)


def console(env, *steps):
    """Runs the real console with the given menu steps, then 0; returns its
    screen. Each step is a list of the words typed."""
    typed = "".join(" ".join(str(w) for w in step) + "\n" for step in steps) + "0\n"
    done = subprocess.run([CONSOLE], input=typed.encode(), capture_output=True,
                          env=env, timeout=30)
    if done.returncode != 0:
        raise AssertionError("console ended with %d: %r" % (done.returncode, done.stderr))
    return done.stdout.decode("utf-8", "replace")


def enter(env, user_id, name, hour):
    screen = console(env, [9, user_id, name, hour])
    assert "Entrou na sala com sucesso - PORTA ABERTA" in screen, screen
    return screen


def leave(env, user_id, name, hour):
    """Item 10: the user out of the room, the exit recorded."""
    screen = console(env, [10, user_id, name, hour])
    assert "Falha" not in screen, screen
    return screen


class Board:
    """The real intercom-board on a free loopback port, without login."""

    def __init__(self, env, port=None, args=()):
        self.env = env
        self.port = port or free_port()
        self.args = list(args)
        self.url = "http://127.0.0.1:%d/" % self.port
        self.dir = tempfile.mkdtemp(prefix="intercom-board-")
        watchdog().tell("folder", self.dir)
        self.log = open(os.path.join(self.dir, "board.log"), "w+b")
        self.process = None
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        self.process = start_group(
            [BOARD, "--listen", "127.0.0.1:%d" % self.port] + self.args,
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_for("the board to answer", lambda: self._alive() and self.get("/api/status"))

    def _alive(self):
        if self.process.poll() is not None:
            raise AssertionError("the board ended with %d: %s" % (self.process.returncode, self.output()))
        return True

    def get(self, path):
        with urllib.request.urlopen(self.url.rstrip("/") + path, timeout=5) as answer:
            return json.loads(answer.read())

    def output(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()[-4000:]

    def stop(self):
        if self.process is not None:
            stop_group(self.process)
            self.process = None

    def close(self):
        try:
            self.stop()
        finally:
            self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            watchdog().tell("-folder", self.dir)


class Browser:
    """Headless Chromium through a chromedriver of our own process group,
    with a fresh profile; the network beyond loopback is closed, and the
    flags keep it from trying."""

    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="intercom-chromium-")
        watchdog().tell("folder", self.profile)
        port = free_port()
        env = dict(os.environ, TZ=BROWSER_TZ, LANG="pt_BR.UTF-8")
        self.driver_process = start_group(
            [CHROMEDRIVER, "--port=%d" % port, "--allowed-ips=127.0.0.1"], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.driver = None
        try:
            wait_for("chromedriver", lambda: urllib.request.urlopen(
                "http://127.0.0.1:%d/status" % port, timeout=2).status == 200)
            options = webdriver.ChromeOptions()
            options.binary_location = CHROMIUM
            for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--user-data-dir=" + self.profile,
                         "--window-size=%d,%d" % (width, height)):
                options.add_argument(flag)
            options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
            self.driver = webdriver.Remote("http://127.0.0.1:%d" % port, options=options)
            # Headless Chromium keeps a window no narrower than 500 pixels
            # from the command line; a phone's width needs asking for.
            self.driver.set_window_size(width, height)
            self.driver.set_page_load_timeout(WAIT_SECONDS)
            self.driver.set_script_timeout(WAIT_SECONDS)
        except BaseException:
            self.close()
            raise

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def texts(self, selector):
        return self.js("return Array.from(document.querySelectorAll(arguments[0]), e => e.textContent)",
                       selector)

    def room_names(self):
        return self.texts("#lista-sala td.nome")

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && !e.hidden && e.getClientRects().length > 0;", element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def pdf(self):
        options = PrintOptions()
        options.page_width = 21.0
        options.page_height = 29.7
        return base64.b64decode(self.driver.print_page(options))

    def console_log(self):
        return self.driver.get_log("browser")

    def close(self):
        try:
            if self.driver is not None:
                with contextlib.suppress(Exception):
                    self.driver.quit()
        finally:
            stop_group(self.driver_process)
            shutil.rmtree(self.profile, ignore_errors=True)
            watchdog().tell("-folder", self.profile)
