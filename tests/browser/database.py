"""The data side of the browser tests: a database of each test's own, a
MariaDB server of the test's own, and the real console that changes them."""

import contextlib
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

from processes import free_port, watchdog

SOURCE_DIR = os.environ["INTERCOM_SOURCE_DIR"]
CONSOLE = os.environ["INTERCOM_BINARY"]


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


# The tables of the oldest sites, as tests/support/support.cpp's Layout::bare makes
# them: no key, no insert time, no history.
BARE_TABLES = """
CREATE TABLE usuario (id INT, nome VARCHAR(255), email VARCHAR(254), CPF VARCHAR(32),
  celular VARCHAR(32)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE TABLE sala (usuario VARCHAR(255), id INT, hora_entrada INT)
  ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE TABLE sala_saida (usuario VARCHAR(255), id INT, horario_saida INT)
  ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
"""


@contextlib.contextmanager
def test_database(port=None, layout="current"):
    """A fresh database on the shared test server (MYSQL_TCP_PORT), dropped
    at the end: with the shipped schema and migrations, or with layout
    "bare" the bare tables alone."""
    if layout not in ("current", "bare"):
        raise ValueError("no such layout: %r" % (layout,))
    sql = Sql(port or int(os.environ["MYSQL_TCP_PORT"]))
    name = "board_" + uuid.uuid4().hex[:12]
    sql.run("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_bin" % name)
    try:
        if layout == "bare":
            sql.run(BARE_TABLES, name)
        else:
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
