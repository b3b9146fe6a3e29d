"""What the page shows when the database or the board itself is out of
reach, and that it comes back by itself."""

import os
import re
import signal
import time
import unittest

import harness
from boardcase import BoardCase, local


class DatabaseOutage(BoardCase):
    def setUp(self):
        # A server of the test's own: stopping the shared one would fail
        # every test running beside this one.
        self.server = harness.PrivateServer()
        self.addCleanup(self.server.close)
        self.use_database(self.server.port)
        self.board = harness.Board(self.env)
        self.addCleanup(self.board.close)
        self.browser = harness.Browser(self.width, self.height)
        self.addCleanup(self.browser.close)

    def test_shows_the_outage_with_its_age_and_recovers(self):
        harness.enter(self.env, 5, "ana", 8)
        self.open_board(["ana"])
        self.assertFalse(self.browser.visible("aviso-banco"))
        self.assertTrue(self.browser.text("atualizado").startswith("Ao vivo"))

        self.server.stop()
        harness.wait_for("the outage on the page", lambda: self.browser.visible("aviso-banco"))
        status = harness.wait_for("the board's status", lambda: (
            lambda s: s if s["database"] == "unreachable" else None)(self.board.get("/api/status")))
        title = self.browser.text("aviso-banco-titulo")
        self.assertTrue(title.startswith("Banco de dados inacessível desde %s (há " %
                                         local(status["unreachable_since"])), title)
        # What is on screen stays, and says how old it is; the ages tick.
        self.assertEqual(self.browser.room_names(), ["ana"])
        detail = self.browser.text("aviso-banco-texto")
        self.assertIn("A lista na tela é de ", detail)
        ages = re.compile(r"há (\d+) s")
        first = [int(a) for a in ages.findall(title + detail)]
        self.assertEqual(len(first), 2, title + detail)
        # A screen reader says the alert again at every write into it: the
        # ticking ages must leave it alone.
        self.browser.js("window.alertWrites = 0; new MutationObserver(r => window.alertWrites += r.length)"
                        ".observe(document.getElementById('aviso-banco-alerta'),"
                        " {childList: true, characterData: true, subtree: true});")
        time.sleep(2.2)
        self.assertEqual(self.browser.js("return window.alertWrites"), 0)
        later = [int(a) for a in ages.findall(self.browser.text("aviso-banco-titulo") +
                                              self.browser.text("aviso-banco-texto"))]
        self.assertEqual(len(later), 2)
        self.assertTrue(all(b >= a + 2 for a, b in zip(first, later)), (first, later))
        self.assertTrue(self.browser.text("atualizado").startswith("Dados de "))
        self.still_same_document()

        self.server.start()
        harness.wait_for("the page to recover", lambda: not self.browser.visible("aviso-banco"))
        self.assertTrue(self.browser.text("atualizado").startswith("Ao vivo"))
        harness.enter(self.env, 6, "bruno", 9)
        harness.wait_for("an entry after the recovery",
                         lambda: self.browser.room_names() == ["ana", "bruno"],
                         timeout=harness.LIVE_SECONDS)
        self.still_same_document()


class BoardOutage(BoardCase):
    def test_shows_a_lost_board_and_reconnects(self):
        harness.enter(self.env, 5, "ana", 8)
        self.open_board(["ana"])
        self.assertFalse(self.browser.visible("aviso-quadro"))

        self.board.stop()
        harness.wait_for("the lost board on the page", lambda: self.browser.visible("aviso-quadro"))
        self.assertIn("Tentando reconectar", self.browser.text("aviso-quadro-texto"))
        self.assertTrue(self.browser.text("atualizado").startswith("Dados de "))
        self.assertEqual(self.browser.room_names(), ["ana"])
        # A change while the page cannot hear of it.
        harness.enter(self.env, 6, "bruno", 9)
        time.sleep(1)
        self.assertEqual(self.browser.room_names(), ["ana"])

        self.board.start()
        harness.wait_for("the page to reconnect",
                         lambda: not self.browser.visible("aviso-quadro") and
                         self.browser.room_names() == ["ana", "bruno"])
        self.still_same_document()


class StatusReadFails(BoardCase):
    """The page checks the board's status now and then beside its event
    stream; a check that fails while the stream stays open must not leave
    the lost-board banner on after the board answers again."""

    def test_banner_goes_when_a_later_status_read_succeeds(self):
        harness.enter(self.env, 5, "ana", 8)
        self.count_streams()
        self.open_board(["ana"], query="?status_ms=300")
        self.assertEqual(self.streams_opened(), 1)
        self.assertFalse(self.browser.visible("aviso-quadro"))

        # Only the status reads fail: the event stream stays open.
        self.browser.cdp("Network.enable")
        self.browser.cdp("Network.setBlockedURLs", urls=["*/api/status*"])
        harness.wait_for("the lost board on the page", lambda: self.browser.visible("aviso-quadro"))
        self.assertTrue(self.browser.text("atualizado").startswith("Dados de "))

        self.browser.cdp("Network.setBlockedURLs", urls=[])
        harness.wait_for("the banner to go", lambda: not self.browser.visible("aviso-quadro"))
        self.assertTrue(self.browser.text("atualizado").startswith("Ao vivo"))
        self.assertEqual(self.streams_opened(), 1, "the event stream was opened again")
        # And the stream it kept still brings changes.
        harness.enter(self.env, 6, "bruno", 9)
        harness.wait_for("an entry after the recovery",
                         lambda: self.browser.room_names() == ["ana", "bruno"],
                         timeout=harness.LIVE_SECONDS)
        self.still_same_document()


class SilentStream(BoardCase):
    """A phone that changed network keeps a connection that is open at its
    end and gone at the other: nothing ever arrives and no error says so.
    A stopped board on loopback is the same to the page. The board's signs
    of life come every 0.5 s here, so the page gives up after about 1.2 s
    instead of 35."""

    board_args = ("--keep-alive", "0.5")

    def test_shows_the_age_and_opens_a_new_stream(self):
        harness.enter(self.env, 5, "ana", 8)
        self.count_streams()
        self.open_board(["ana"])
        # The signs of life keep a quiet stream: no needless new one.
        time.sleep(3)
        self.assertEqual(self.streams_opened(), 1)
        self.assertTrue(self.browser.text("atualizado").startswith("Ao vivo"))

        pid = self.board.process.pid
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        harness.wait_for("the page to say how old its list is",
                         lambda: re.fullmatch(r"Dados de \S+ \(há [2-9] s\)",
                                              self.browser.text("atualizado")))
        self.assertTrue(self.browser.visible("aviso-quadro"))
        self.assertEqual(self.browser.room_names(), ["ana"])
        harness.wait_for("a new stream asked for", lambda: self.streams_opened() >= 2)
        harness.enter(self.env, 6, "bruno", 9)

        os.kill(pid, signal.SIGCONT)
        harness.wait_for("the page to be live again",
                         lambda: not self.browser.visible("aviso-quadro") and
                         self.browser.room_names() == ["ana", "bruno"] and
                         self.browser.text("atualizado").startswith("Ao vivo"))
        self.still_same_document()


if __name__ == "__main__":
    unittest.main()
