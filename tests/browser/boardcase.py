"""A test case with a database, a board and a browser of its own."""

import datetime
import os
import unittest
import zoneinfo

import harness


class BoardCase(unittest.TestCase):
    width, height = 1280, 900
    layout = "current"  # of the test's database: "current" or "bare"
    board_args = ()  # more of the board's command line
    network_log = False  # keep the browser's requests (Browser.network_events)

    def setUp(self):
        self.port = int(os.environ["MYSQL_TCP_PORT"])
        self.use_database(self.port)
        self.board = harness.Board(self.env, args=self.board_args)
        self.addCleanup(self.board.close)
        self.browser = harness.Browser(self.width, self.height, self.network_log)
        self.addCleanup(self.browser.close)

    def use_database(self, port):
        context = harness.test_database(port, self.layout)
        self.database, self.sql = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        self.env = harness.db_env(self.database, port)

    def open_board(self, names=None, query=""):
        """Loads the page; with names, waits until it lists exactly them (the
        board may not have polled since the console's last change)."""
        self.browser.driver.get(self.board.url + query)
        harness.wait_for("the page's first room document",
                         lambda: self.browser.text("contagem") != "-")
        if names is not None:
            harness.wait_for("the page to list %r" % (names,),
                             lambda: self.browser.room_names() == names)
        # Gone after a reload: proves a later change arrived without one.
        self.browser.js("window.sameDocument = true")

    def count_streams(self):
        """From the next page load on, window.streamsOpened counts the event
        streams the page opens."""
        self.browser.cdp("Page.addScriptToEvaluateOnNewDocument", source="""
            window.streamsOpened = 0;
            window.EventSource = class extends window.EventSource {
              constructor(...args) { super(...args); window.streamsOpened += 1; }
            };""")

    def streams_opened(self):
        return self.browser.js("return window.streamsOpened")

    def still_same_document(self):
        self.assertTrue(self.browser.js("return window.sameDocument === true"),
                        "the page was reloaded")

    def no_console_errors(self):
        errors = [e for e in self.browser.console_log() if e.get("level") == "SEVERE"]
        self.assertEqual(errors, [])


def local(iso):
    """An instant of the API as the page shows it in the browser's zone."""
    moment = datetime.datetime.fromisoformat(iso.replace("Z", "+00:00"))
    zone = zoneinfo.ZoneInfo(harness.BROWSER_TZ)
    shown = moment.astimezone(zone)
    today = datetime.datetime.now(zone).date()
    return shown.strftime("%H:%M:%S" if shown.date() == today else "%d/%m %H:%M:%S")
