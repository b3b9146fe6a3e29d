"""The board behind a real nginx (Debian's nginx-light) that terminates TLS,
with the configuration doc/proxy.md gives, taken from that file: a
plain-HTTP board on loopback with --public-origin and --trusted-proxy. In
headless Chromium, a marshal logs in through the form at the proxy's https
address (a self-signed certificate the browser is told to trust), gets the
__Host- Secure cookie, starts a muster and marks on the page, and sees
another client's mark, sent through the proxy too, within a second. The
same under /intercom/ of another site."""

import base64
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from mustercase import ACCOUNTS, STATUS_TEXT, MusterCase

NGINX = os.environ.get("INTERCOM_NGINX", "/usr/sbin/nginx")
PROXY_DOC = os.path.join(os.environ["INTERCOM_SOURCE_DIR"], "doc", "proxy.md")

# The main configuration around the doc's server block: everything in the
# test's own folder, in the foreground, nothing outside loopback.
MAIN = """daemon off;
master_process on;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 256; }}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    include {dir}/board.conf;
}}
"""


def doc_block(title):
    """The nginx block of doc/proxy.md whose first line is "# " + title."""
    with open(PROXY_DOC, encoding="utf-8") as f:
        text = f.read()
    for block in re.findall(r"```nginx\n(.*?)```", text, re.S):
        if block.splitlines()[0] == "# " + title:
            return block
    raise AssertionError("doc/proxy.md has no nginx block %r" % title)


def placed(block, port, board_port, cert, key):
    """The doc's block on this test's ports and certificate: only the
    listening address, the certificate's files and the board's address
    change, and each must be there to change."""
    changes = [(r"listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % port),
               (r"ssl_certificate +\S+;", "ssl_certificate %s;" % cert),
               (r"ssl_certificate_key +\S+;", "ssl_certificate_key %s;" % key),
               (r"http://127\.0\.0\.1:8080", "http://127.0.0.1:%d" % board_port)]
    for pattern, replacement in changes:
        block, count = re.subn(pattern, replacement, block)
        assert count >= 1, "doc/proxy.md: no %s in %r" % (pattern, block)
    return block


class Nginx:
    """nginx on a loopback port with a self-signed certificate for
    127.0.0.1, in a folder of its own; stopped, and its folder removed, by
    close() or the watchdog."""

    def __init__(self, block, port, board_port):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="intercom-nginx-")
        watchdog = harness.watchdog()
        watchdog.tell("folder", self.dir)
        self.process = None
        try:
            self.cert, self.key = (os.path.join(self.dir, n) for n in ("cert.pem", "key.pem"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", self.key, "-out", self.cert],
                           check=True, capture_output=True, timeout=60)
            with open(os.path.join(self.dir, "board.conf"), "w") as f:
                f.write(placed(block, port, board_port, self.cert, self.key))
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(MAIN.format(dir=self.dir))
            self.log = open(os.path.join(self.dir, "nginx.out"), "w+b")
            self.process = harness.start_group(
                [NGINX, "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
            harness.wait_for("nginx to listen", self._listening)
        except BaseException:
            self.close()
            raise

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("nginx ended with %d: %s" % (self.process.returncode, self.errors()))
        # Any answer over TLS: nginx is up with its certificate.
        return self.call("GET", "/")[0] > 0

    def spki(self):
        """The base64 SHA-256 of the certificate's public key, as Chromium's
        --ignore-certificate-errors-spki-list takes it."""
        key = subprocess.run(["openssl", "x509", "-in", self.cert, "-pubkey", "-noout"],
                             check=True, capture_output=True, timeout=60).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                             check=True, capture_output=True, timeout=60).stdout
        digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                                check=True, capture_output=True, timeout=60).stdout
        return base64.b64encode(digest).decode()

    def call(self, method, path, body=None, credentials=None):
        """One request through nginx over https, trusting its certificate
        alone: (status, the answer's JSON, else its text)."""
        context = ssl.create_default_context(cafile=self.cert)
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("https://127.0.0.1:%d%s" % (self.port, path),
                                         data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if credentials:
            token = base64.b64encode(":".join(credentials).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=10, context=context) as answer:
                status, raw = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            with error:
                status, raw = error.code, error.read()
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw.decode("utf-8", "replace")

    def errors(self):
        with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
            return f.read()[-4000:]

    def close(self):
        try:
            if self.process is not None:
                harness.stop_group(self.process)
                self.process = None
        finally:
            if getattr(self, "log", None):
                self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            harness.watchdog().tell("-folder", self.dir)


class BehindNginx(MusterCase):
    block = "intercom-board at the root of its own name"
    prefix = "/"
    room = ((1, "ana.paula", 8), (2, "joão", 9))

    def setUp(self):
        self.proxy_port = harness.free_port()
        self.public = "https://127.0.0.1:%d%s" % (self.proxy_port, self.prefix)
        self.board_args = ("--public-origin", self.public, "--trusted-proxy", "127.0.0.1")
        super().setUp()
        self.nginx = Nginx(doc_block(self.block), self.proxy_port, self.board.port)
        self.addCleanup(self.nginx.close)

    def new_browser(self):
        # The board's own start makes one before nginx is up; the test's
        # pages are made once its certificate is known.
        if not hasattr(self, "nginx"):
            return None
        browser = harness.Browser(self.width, self.height, trust_spki=self.nginx.spki())
        self.addCleanup(browser.close)
        return browser

    def proxied(self, method, path, body=None, user="bia"):
        return self.nginx.call(method, self.prefix.rstrip("/") + path, body,
                               (user, ACCOUNTS[user][1]))

    def test_a_marshal_logs_in_marks_and_sees_another_clients_mark(self):
        page = self.new_browser()
        page.driver.get(self.public)
        # The page sent the browser to the form beside it, under the prefix.
        field = harness.wait_for("the login form", lambda: page.driver.find_element(By.NAME, "user"))
        self.assertEqual(page.driver.current_url, self.public + "login")
        field.send_keys("ana")
        page.driver.find_element(By.NAME, "password").send_keys(ACCOUNTS["ana"][1] + Keys.ENTER)
        harness.wait_for("the board, logged in", lambda: page.visible("quem") and
                         page.text("quem-nome") == "ana")
        self.assertEqual(page.driver.current_url, self.public)
        cookies = {c["name"]: c for c in page.driver.get_cookies()}
        self.assertEqual(list(cookies), ["__Host-intercom-session"])
        cookie = cookies["__Host-intercom-session"]
        self.assertTrue(cookie["secure"])
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["path"], "/")
        # The styles came through the prefix (the scripts did: the page
        # says who is logged in).
        sheets = page.js("return Array.from(document.styleSheets, s => [s.href, s.cssRules.length])")
        self.assertEqual([href for href, _ in sheets],
                         [self.public + n for n in ("base.css", "board.css", "muster.css")])
        self.assertTrue(all(rules > 0 for _, rules in sheets), sheets)
        self.settled(page)

        self.click(page, "iniciar-chamada")
        harness.wait_for("the start's confirmation", lambda: page.visible("dialogo-iniciar"))
        self.click(page, "iniciar-simulado")
        harness.wait_for("the open muster", lambda: page.visible("chamada") and
                         len(self.rows(page)) == 2)
        status, muster = self.proxied("GET", "/api/musters/current")
        self.assertEqual(status, 200, muster)
        self.assertEqual(muster["started_by"], "ana")

        self.tap(page, "ana.paula", "help")
        harness.wait_for("the page's mark stored", lambda: self.person(
            self.proxied("GET", "/api/musters/%d" % muster["id"])[1], "ana.paula")["status"] == "help")

        # Another client, through the proxy too: its mark reaches the page
        # over the proxied event stream.
        person = self.person(muster, "joão")["person"]
        status, doc = self.proxied("POST", "/api/musters/%d/marks" % muster["id"],
                                   {"person": person, "status": "safe"})
        self.assertEqual(status, 200, doc)
        self.seen_within(page, "the other client's mark on the page",
                         lambda: self.status_on(page, "joão") == STATUS_TEXT["safe"])
        self.assertEqual(self.status_on(page, "ana.paula"), STATUS_TEXT["help"])
        self.assertEqual([e for e in page.console_log() if e.get("level") == "SEVERE"], [])


class UnderAPathOfNginx(BehindNginx):
    block = "intercom-board under /intercom/ of another site"
    prefix = "/intercom/"


if __name__ == "__main__":
    unittest.main()
