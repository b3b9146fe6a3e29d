"""The real intercom-board, run by a test."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request

from processes import free_port, start_group, stop_group, wait_for, watchdog

BOARD = os.environ["INTERCOM_BOARD_BINARY"]


class Board:
    """The real intercom-board on a free loopback port; without login unless
    args name a users file, and then credentials are one viewer's."""

    def __init__(self, env, port=None, args=(), credentials=None):
        self.env = env
        self.credentials = credentials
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
        request = urllib.request.Request(self.url.rstrip("/") + path)
        if self.credentials:
            token = base64.b64encode(":".join(self.credentials).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(request, timeout=5) as answer:
            return json.loads(answer.read())

    def call(self, method, path, body=None, credentials=None):
        """One request: (status, the answer's JSON, else its text). With
        credentials (name, password) or the board's own, over HTTP Basic."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url.rstrip("/") + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        credentials = credentials or self.credentials
        if credentials:
            token = base64.b64encode(":".join(credentials).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                status, raw = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            with error:
                status, raw = error.code, error.read()
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw.decode("utf-8", "replace")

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
