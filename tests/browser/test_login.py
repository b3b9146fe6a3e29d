"""The page behind the viewers' login: the stream and the side lists ride
on the session the login form opened. A viewer's file from before the
roles (name:hash lines) still lets its viewers in."""

import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.keys import Keys

import harness
from boardcase import BoardCase


class PageBehindLogin(BoardCase):
    def setUp(self):
        self.port = int(os.environ["MYSQL_TCP_PORT"])
        self.use_database(self.port)
        folder = tempfile.mkdtemp(prefix="intercom-viewers-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.users = os.path.join(folder, "viewers")
        added = subprocess.run([harness.BOARD, "--add-user", self.users, "recepcao"],
                               input=b"porta-da-sala\n", capture_output=True, timeout=60)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.board = harness.Board(self.env, args=["--users", self.users],
                                   credentials=("recepcao", "porta-da-sala"))
        self.addCleanup(self.board.close)
        self.browser = harness.Browser(self.width, self.height)
        self.addCleanup(self.browser.close)

    def test_live_with_the_viewers_credentials(self):
        # A script that brings no credentials is asked for them.
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(self.board.url + "api/room", timeout=5)
        with refused.exception:
            self.assertEqual(refused.exception.code, 401)
            self.assertTrue(refused.exception.headers["WWW-Authenticate"].startswith("Basic "))

        harness.enter(self.env, 1, "ana", 8)
        # A browser gets the login form, never a box of its own.
        self.browser.driver.get(self.board.url)
        user = harness.wait_for("the login form",
                                lambda: self.browser.driver.find_element("name", "user"))
        user.send_keys("recepcao")
        self.browser.driver.find_element("name", "password").send_keys("porta-da-sala" + Keys.ENTER)
        harness.wait_for("the room behind the login",
                         lambda: self.browser.room_names() == ["ana"])
        self.assertEqual(self.browser.text("quem-nome"), "recepcao")
        self.browser.js("window.sameDocument = true")
        harness.leave(self.env, 1, "ana", 9)
        harness.wait_for("the exit on the page",
                         lambda: self.browser.room_names() == [] and
                         self.browser.texts("#lista-saidas td.nome") == ["ana"],
                         timeout=harness.LIVE_SECONDS)
        harness.wait_for("the chart", lambda: self.browser.js(
            "return !!document.querySelector('#grafico svg path.linha')"))
        self.still_same_document()
        self.assertFalse(self.browser.visible("aviso-quadro"))
        self.no_console_errors()


if __name__ == "__main__":
    unittest.main()
