"""The login form in front of the page: logging in and out, the session's
cookie, never a password box of the browser's own, and a page from
elsewhere that cannot make the board do anything."""

import html
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By

import harness
from boardcase import BoardCase


def add_user(path, name, password, role=None):
    args = [harness.BOARD, "--add-user", path, name] + (["--role", role] if role else [])
    added = subprocess.run(args, input=(password + "\n").encode(), capture_output=True,
                           timeout=60)
    if added.returncode != 0:
        raise AssertionError("--add-user failed: %r" % added.stderr)


class AnotherSite:
    """A page of someone else's, served from another loopback port with
    Referrer-Policy: no-referrer (under which Chromium sends "Origin: null"
    for a form's POST and a no-cors fetch's)."""

    def __init__(self, html):
        body = html.encode()

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Referrer-Policy", "no-referrer")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


def attack(board, fetches, form_path, form_fields):
    """A page that posts to the board in every way a page elsewhere can:
    fetches that may read the answer (cors) or not (no-cors), each a
    (path, mode, Content-Type, body), and a form, sent when the test says.
    The fetches carry the board's cookie: another port of the same host is
    the same site, which SameSite=Strict does not stop."""
    fields = "".join('<input name="%s" value="%s">' % (html.escape(k), html.escape(v))
                     for k, v in form_fields)
    return """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>outro site</title></head><body>
<form id="form" method="post" action="%s%s">%s</form>
<script>
window.fetchesDone = 0;
for (const [path, mode, type, body] of %s)
  fetch("%s" + path, {method: "POST", mode: mode, credentials: "include",
                      headers: {"Content-Type": type}, body: body})
    .catch(() => null).finally(() => { window.fetchesDone += 1; });
</script></body></html>
""" % (board, form_path, fields, json.dumps(fetches), board)


def run_attack(case, page, fetches):
    """Opens the page, waits for its fetches, sends its form; returns what
    the board answered to the POSTs: (path, status, Origin sent)."""
    site = AnotherSite(page)
    case.addCleanup(site.close)
    case.browser.forget_network()
    case.browser.driver.get(site.origin + "/")
    harness.wait_for("the other page's fetches",
                     lambda: case.browser.js("return window.fetchesDone") == fetches)
    action = case.browser.js("return document.getElementById('form').action")
    case.browser.js("document.getElementById('form').submit()")
    harness.wait_for("the form's answer", lambda: case.browser.driver.current_url == action)
    return site.origin, sorted((path, status, origin)
                               for method, path, status, origin in answers_from(case)
                               if method == "POST")


def answers_from(case):
    """(method, path, status, Origin sent) of every request the browser made
    to the board, those whose answer it kept from the page (CORS) included."""
    sent = {e["requestId"]: e["request"]
            for e in case.browser.network_events("Network.requestWillBeSent")}
    origins = {e["requestId"]: {k.lower(): v for k, v in e["headers"].items()}.get("origin")
               for e in case.browser.network_events("Network.requestWillBeSentExtraInfo")}
    board = "http://127.0.0.1:%d/" % case.board.port
    answers = []
    for e in case.browser.network_events("Network.responseReceivedExtraInfo"):
        request = sent.get(e["requestId"])
        if request and request["url"].startswith(board):
            answers.append((request["method"], urllib.parse.urlsplit(request["url"]).path,
                            e["statusCode"], origins.get(e["requestId"])))
    return answers


class LoginForm(BoardCase):
    def setUp(self):
        self.port = int(os.environ["MYSQL_TCP_PORT"])
        self.use_database(self.port)
        folder = tempfile.mkdtemp(prefix="intercom-users-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.users = os.path.join(folder, "users")
        add_user(self.users, "recepcao", "porta-da-sala")
        add_user(self.users, "brigada", "ponto de encontro", "marshal")
        self.board = harness.Board(self.env, args=["--users", self.users],
                                   credentials=("recepcao", "porta-da-sala"))
        self.addCleanup(self.board.close)
        self.browser = harness.Browser(self.width, self.height, network_log=True)
        self.addCleanup(self.browser.close)
        self.origin = "http://127.0.0.1:%d" % self.board.port

    def path(self):
        return urllib.parse.urlsplit(self.browser.driver.current_url).path

    def log_in(self, name, password):
        harness.wait_for("the login form",
                         lambda: self.path() == "/login" and self.browser.visible("entrar"))
        for field, text in (("usuario", name), ("senha", password)):
            element = self.browser.driver.find_element(By.ID, field)
            element.clear()
            element.send_keys(text)
        self.browser.driver.find_element(By.ID, "botao-entrar").click()

    def session_cookie(self):
        cookies = {c["name"]: c for c in self.browser.driver.get_cookies()}
        return cookies.get("intercom-session")

    def challenges(self):
        """The answers that would have made the browser ask for a password
        in a box of its own: those with WWW-Authenticate."""
        return [e["headers"] for e in self.browser.network_events(
                    "Network.responseReceivedExtraInfo")
                if any(k.lower() == "www-authenticate" for k in e["headers"])]

    def test_log_in_and_out_through_the_form(self):
        harness.enter(self.env, 1, "ana", 8)
        self.browser.driver.get(self.board.url)
        harness.wait_for("the login form", lambda: self.path() == "/login")
        self.log_in("recepcao", "senha errada")
        harness.wait_for("the refusal", lambda: self.browser.visible("erro"))
        self.assertEqual(self.browser.text("erro"), "Usuário ou senha incorretos.")
        self.assertEqual(self.path(), "/login")
        self.assertIsNone(self.session_cookie())

        self.log_in("recepcao", "porta-da-sala")
        harness.wait_for("the room behind the login",
                         lambda: self.path() == "/" and self.browser.room_names() == ["ana"])
        harness.wait_for("who is logged in", lambda: self.browser.text("quem-nome") == "recepcao")
        cookie = self.session_cookie()
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertEqual(cookie["path"], "/")
        self.assertEqual(self.browser.js("return document.cookie"), "", "a script can read it")
        # The stream and the side lists ride on the session.
        self.browser.js("window.sameDocument = true")
        harness.leave(self.env, 1, "ana", 9)
        harness.wait_for("the exit on the page",
                         lambda: self.browser.room_names() == [] and
                         self.browser.texts("#lista-saidas td.nome") == ["ana"],
                         timeout=harness.LIVE_SECONDS)
        self.still_same_document()

        # Out as the page's button does it: the session's token, then the
        # form again.
        status = self.browser.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch("/api/session").then((r) => r.json())
              .then((s) => fetch("/logout", {method: "POST", headers: {"X-CSRF-Token": s.csrf}}))
              .then((r) => { done(r.status); window.location.assign("/login"); },
                    (e) => done(String(e)));""")
        self.assertEqual(status, 200)
        harness.wait_for("the form after the logout", lambda: self.path() == "/login")
        self.assertIsNone(self.session_cookie())
        # The old cookie, had anyone kept it, opens nothing at the board.
        kept = urllib.request.Request(self.board.url + "api/room",
                                      headers={"Cookie": "intercom-session=" + cookie["value"]})
        with self.assertRaises(urllib.error.HTTPError) as ended:
            urllib.request.urlopen(kept, timeout=5)
        self.assertEqual(ended.exception.code, 401)
        self.browser.driver.get(self.board.url)
        harness.wait_for("the form for the page", lambda: self.path() == "/login")
        self.assertEqual(self.challenges(), [])

    def test_the_page_never_makes_the_browser_ask_for_a_password(self):
        # The page's own files come without a session; its scripts' data
        # requests are refused without a challenge, with no cookie and with
        # one the board no longer knows.
        for cookie in (None, "ended"):
            with self.subTest(cookie=cookie):
                # A cookie is set on a page of its site.
                self.browser.driver.get(self.board.url + "favicon.svg")
                self.browser.driver.delete_all_cookies()
                if cookie:
                    self.browser.driver.add_cookie({"name": "intercom-session", "value": cookie})
                self.browser.forget_network()
                self.browser.driver.get(self.board.url + "index.html")
                harness.wait_for("the page's refused event stream", lambda: any(
                    path == "/api/events" and status == 401
                    for _, path, status, _ in answers_from(self)))
                self.assertEqual(self.challenges(), [])
        # A script without credentials is still asked, as Basic clients expect.
        with self.assertRaises(urllib.error.HTTPError) as asked:
            urllib.request.urlopen(self.board.url + "api/room", timeout=5)
        self.assertEqual(asked.exception.code, 401)
        self.assertTrue(asked.exception.headers["WWW-Authenticate"].startswith("Basic "))

    def test_a_page_elsewhere_cannot_post_to_the_board(self):
        self.browser.driver.get(self.board.url)
        self.log_in("brigada", "ponto de encontro")
        harness.wait_for("the page behind the login",
                         lambda: self.path() == "/" and self.browser.text("contagem") != "-")
        # It tries to write, to end the session, and to swap it for one of
        # an account it knows (a viewer's).
        login = "user=recepcao&password=porta-da-sala"
        origin, posts = run_attack(self, attack(self.origin, [
            ["/api/musters", "cors", "text/plain", '{"kind": "drill"}'],
            ["/logout", "no-cors", "text/plain", ""],
            ["/login", "no-cors", "application/x-www-form-urlencoded", login],
        ], "/login", [("user", "recepcao"), ("password", "porta-da-sala")]), 3)
        self.assertEqual(posts, [
            ("/api/musters", 403, origin),
            ("/login", 403, origin),
            # Under Referrer-Policy: no-referrer a form says "null".
            ("/login", 403, "null"),
            ("/logout", 403, origin),
        ])
        # Nothing changed: the marshal's own session still opens the page.
        self.browser.driver.get(self.board.url)
        harness.wait_for("the page, still logged in", lambda: self.browser.text("contagem") != "-")
        self.assertEqual(self.path(), "/")
        self.assertEqual(self.browser.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch("/api/session").then((r) => r.json()).then((s) => done(s.user));"""),
                         "brigada")


class LocalBoardAgainstAnotherPage(BoardCase):
    """Without --users everyone on this machine is a marshal, with no
    session and no token: the origin alone keeps other pages out."""

    network_log = True

    def test_a_page_elsewhere_cannot_post_to_the_board(self):
        board = "http://127.0.0.1:%d" % self.board.port
        origin, posts = run_attack(self, attack(board, [
            ["/api/musters", "cors", "text/plain", '{"kind": "drill"}'],
            ["/api/musters", "no-cors", "text/plain", '{"kind": "drill"}'],
        ], "/api/musters", [("kind", "drill")]), 2)
        self.assertEqual(posts, [
            ("/api/musters", 403, origin),
            ("/api/musters", 403, origin),
            ("/api/musters", 403, "null"),
        ])


if __name__ == "__main__":
    unittest.main()
