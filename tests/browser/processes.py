"""Processes the browser tests start: bounded waits, and a watchdog that
stops what a test started when the test process itself is killed (ctest's
time limit), so that nothing outlives it."""

import atexit
import contextlib
import os
import signal
import socket
import subprocess
import sys
import time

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
