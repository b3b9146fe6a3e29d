"""Another site cannot start or mark a muster through a marshal's browser:
a page served from another loopback port (the same site to the browser, so
the session cookie goes along) posts a form and calls fetch. Logged in, the
board has two reasons to refuse (the Origin, the missing CSRF token);
without logins, where everyone is the marshal "local", the Origin alone."""

import http.server
import re
import threading
import unittest

import harness
from mustercase import MusterCase

FORM = """<!DOCTYPE html><html><head><meta charset="utf-8">{policy}</head><body>
<form method="post" action="{target}" enctype="text/plain">
<input type="hidden" name='{name}' value='{value}'></form>
<script>document.forms[0].submit();</script></body></html>"""

FETCH = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
window.outcome = null;
fetch({target!r}, {{method: "POST", mode: "no-cors", credentials: "include",
  headers: {{"Content-Type": "text/plain"}}, body: {body!r}}})
  .then(() => {{ window.outcome = "sent"; }}, (e) => {{ window.outcome = "failed: " + e; }});
</script></body></html>"""


class ForeignPages:
    """An HTTP server on its own loopback port that serves the pages of a
    dict, path to HTML."""

    def __init__(self):
        self.pages = {}
        pages = self.pages

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path, "").encode()
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class ForeignOrigin(MusterCase):
    room = ((1, "ana.paula", 8), (2, "joão", 9))

    def setUp(self):
        super().setUp()
        self.foreign = ForeignPages()
        self.addCleanup(self.foreign.close)

    def refused(self):
        """How many answers the board has given with 403, from its metrics."""
        status, text = self.api("GET", "/metrics")
        self.assertEqual(status, 200)
        found = re.search(r'^intercom_board_requests_total\{status="403"\} (\d+)$', text, re.M)
        return int(found.group(1)) if found else 0

    def attacks(self, target, body):
        """Serves the ways another page may write to target with body, which
        ends in a string: a text/plain form sends name=value, and the "="
        lands inside that string. Yields each way's name and path."""
        name, value = body[:-2], body[-2:]
        board = self.board.url.rstrip("/") + target
        for policy in ("", '<meta name="referrer" content="no-referrer">'):
            path = "/form%d" % len(self.foreign.pages)
            self.foreign.pages[path] = FORM.format(policy=policy, target=board, name=name, value=value)
            yield ("form" + (" without referrer" if policy else ""), path, True)
        path = "/fetch%d" % len(self.foreign.pages)
        self.foreign.pages[path] = FETCH.format(target=board, body=body)
        yield ("fetch", path, False)

    def attempt(self, target, body):
        page = self.browser
        before = self.refused()
        tried = 0
        for what, path, navigates in self.attacks(target, body):
            with self.subTest(what=what, target=target):
                page.driver.get(self.foreign.url + path)
                if navigates:
                    # The form took the browser to the board's answer.
                    harness.wait_for("the form's answer", lambda: page.driver.current_url ==
                                     self.board.url.rstrip("/") + target)
                else:
                    self.assertEqual(harness.wait_for("the fetch", lambda: page.js(
                        "return window.outcome")), "sent")
                tried += 1
        # Each one reached the board and was refused.
        harness.wait_for("the refusals counted", lambda: self.refused() == before + tried)

    def test_a_form_or_fetch_from_another_port_neither_starts_nor_marks(self):
        page = self.browser
        if self.logins:
            self.login(page, "ana")
        else:
            self.open_page(page)

        self.attempt("/api/musters", '{"kind":"drill","note":"x"}')
        status, listing = self.api("GET", "/api/musters?limit=5")
        self.assertEqual(status, 200, listing)
        self.assertEqual(listing["musters"], [])
        self.assertEqual(self.api("GET", "/api/musters/current")[0], 404)

        muster = self.start()
        before = self.muster(muster["id"])
        person = self.person(before, "joão")["person"]
        self.attempt("/api/musters/%d/marks" % muster["id"],
                     '{"person":%d,"status":"safe","x":"x"}' % person)
        self.assertEqual(self.muster(muster["id"]), before)

        # The same browser, on the board's own page, marks: the session was
        # good all along, and only the origin was refused.
        self.open_page(page)
        harness.wait_for("the open muster", lambda: len(self.rows(page)) == 2)
        self.tap(page, "joão", "safe")
        harness.wait_for("the mark stored", lambda: self.person(
            self.muster(muster["id"]), "joão")["status"] == "safe")


class ForeignOriginWithoutLogins(ForeignOrigin):
    logins = False


if __name__ == "__main__":
    unittest.main()
