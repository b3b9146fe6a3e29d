"""The room as the console leaves it, on the page, and kept current."""

import datetime
import time
import unittest

import harness
from boardcase import BoardCase, local


class RoomOnThePage(BoardCase):
    def test_lists_who_the_console_put_in_the_room(self):
        for user_id, name, hour in ((12, "ana", 8), (7, "bruno.souza", 9), (12, "ana", 14),
                                    (-3, "jo\u00e3o", 0)):
            harness.enter(self.env, user_id, name, hour)
        self.open_board(["ana", "bruno.souza", "ana", "jo\u00e3o"])

        room = self.board.get("/api/room")["in_room"]
        self.assertEqual(len(room), 4)
        # Each entry is dated by the server at the moment the console made it.
        for person in room:
            entered = datetime.datetime.fromisoformat(person["since"].replace("Z", "+00:00"))
            self.assertLess(abs(datetime.datetime.now(datetime.timezone.utc) - entered),
                            datetime.timedelta(minutes=5), person)
        rows = self.browser.js(
            "return Array.from(document.querySelectorAll('#lista-sala tr'),"
            " r => Array.from(r.cells, c => c.textContent))")
        # Name, id, the typed hour and since in the browser's zone (not UTC),
        # in the console's order; the print-only mark cell is empty.
        self.assertEqual(rows, [[p["name"], str(p["id"]), str(p["hour"]), local(p["since"]), ""]
                                for p in room])
        # The same people, in the same order, as the console's own listing.
        listing = harness.console(self.env, [2]).split("usuario\tid hora_entrada\n")[1]
        self.assertTrue(listing.startswith(
            "ana 12 8\nbruno.souza 7 9\nana 12 14\njo\u00e3o -3 0\n"), listing)
        self.assertEqual(self.browser.text("contagem"), "4")
        self.assertEqual(self.browser.text("contagem-rotulo"), "pessoas")
        self.assertFalse(self.browser.visible("aviso-banco"))
        self.assertFalse(self.browser.visible("aviso-quadro"))
        self.no_console_errors()

    def test_rows_from_before_the_history_have_no_since(self):
        # A row written before the history existed: no history event and no
        # insert time, so the board cannot say since when.
        triggers = self.sql.run(
            "SELECT trigger_name FROM information_schema.triggers "
            "WHERE event_object_table = 'sala' AND event_manipulation = 'INSERT' "
            "AND trigger_schema = DATABASE()", self.database).split()
        self.assertTrue(triggers, "no history trigger on sala")
        for trigger in triggers:
            self.sql.run("DROP TRIGGER %s" % trigger, self.database)
        self.sql.run("INSERT INTO sala (usuario, id, hora_entrada, registrado_em_utc) "
                     "VALUES ('velho', 1, 7, NULL)", self.database)
        self.open_board(["velho"])
        since = self.browser.js("return document.querySelector('#lista-sala tr').cells[3].textContent")
        self.assertEqual(since, "sem registro")

    def test_values_left_null_show_a_dash(self):
        # Rows another client wrote without the typed hour or the id.
        self.sql.run("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('sem.hora', 3, NULL),"
                     " ('sem.id', NULL, 9);"
                     "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('saiu', 4, NULL)",
                     self.database)
        self.open_board(["sem.hora", "sem.id"])
        harness.wait_for("the exit on the page",
                         lambda: self.browser.texts("#lista-saidas td.nome") == ["saiu"])
        cells = lambda body: self.browser.js(
            "return Array.from(document.querySelectorAll(arguments[0] + ' tr'),"
            " r => Array.from(r.cells).slice(0, 3).map(c => c.textContent))", body)
        for body, expected in (("#lista-sala", [["sem.hora", "3", "\u2014"], ["sem.id", "\u2014", "9"]]),
                               ("#lista-saidas", [["saiu", "4", "\u2014"]])):
            with self.subTest(body):
                self.assertEqual(cells(body), expected)
        self.assertNotIn("null", self.browser.js("return document.body.innerText"))

    def test_entry_and_exit_appear_without_a_reload(self):
        harness.enter(self.env, 1, "ana", 8)
        self.open_board(["ana"])
        self.assertEqual(self.browser.texts("#lista-saidas td.nome"), [])

        harness.enter(self.env, 2, "bruno", 9)
        entered = time.monotonic()
        harness.wait_for("the entry on the page",
                         lambda: self.browser.room_names() == ["ana", "bruno"],
                         timeout=harness.LIVE_SECONDS)
        print("entry shown after %.2f s" % (time.monotonic() - entered))
        self.assertEqual(self.browser.text("contagem"), "2")

        harness.leave(self.env, 1, "ana", 17)
        left = time.monotonic()
        harness.wait_for("the exit on the page",
                         lambda: self.browser.room_names() == ["bruno"] and
                         self.browser.texts("#lista-saidas td.nome") == ["ana"],
                         timeout=harness.LIVE_SECONDS)
        print("exit shown after %.2f s" % (time.monotonic() - left))
        self.assertEqual(self.browser.text("contagem"), "1")
        self.assertEqual(self.browser.text("contagem-rotulo"), "pessoa")
        exit_row = self.browser.js(
            "return Array.from(document.querySelector('#lista-saidas tr').cells, c => c.textContent)")
        exits = self.board.get("/api/exits?limit=5")["exits"]
        self.assertEqual(exit_row, ["ana", "1", "17", local(exits[0]["at"])])
        # The chart follows the room: now one person, at most two today.
        harness.wait_for("the chart to follow", lambda: self.browser.text("grafico-nota") ==
                         "Máximo: 2 pessoas; agora 1.", timeout=harness.LIVE_SECONDS)
        self.assertTrue(self.browser.js("return !!document.querySelector('#grafico svg path.linha')"))
        self.still_same_document()
        self.no_console_errors()

    def test_names_with_markup_show_as_text_and_run_nothing(self):
        names = ['<img/src="x"/onerror="window.pwned=1">',
                 "<script>window.pwned=2</script>",
                 "<svg/onload=window.pwned=3>",
                 "&lt;b&gt;&amp;",
                 "<b>negrito</b>"]
        for index, name in enumerate(names):
            harness.enter(self.env, index + 1, name, 8)
        self.open_board(names)
        # One gone through item 10 shows in the exits as text too.
        harness.leave(self.env, 1, names[0], 9)
        harness.wait_for("the exit", lambda: self.browser.texts("#lista-saidas td.nome") ==
                         [names[0]], timeout=harness.LIVE_SECONDS)
        harness.wait_for("the room", lambda: self.browser.room_names() == names[1:],
                         timeout=harness.LIVE_SECONDS)
        # Not one element made from a name, and nothing of theirs ran.
        made = self.browser.js(
            "return document.querySelectorAll('main img, main script, main svg:not(.grafico-svg),"
            " main b, #lista-sala td *, #lista-saidas td *').length")
        self.assertEqual(made, 0)
        time.sleep(0.5)
        self.assertIsNone(self.browser.js("return window.pwned === undefined ? null : window.pwned"))
        self.assertEqual(self.browser.driver.title, "Quadro da sala")
        self.no_console_errors()


class RoomOnAPhone(BoardCase):
    width, height = 375, 740

    def test_fits_the_screen_without_sideways_scrolling(self):
        for user_id, name in ((1, "ana"), (22, "x" * 60), (333, "maria_eduarda_dos_santos")):
            harness.enter(self.env, user_id, name, 10)
        harness.leave(self.env, 1, "ana", 11)
        self.open_board(["x" * 60, "maria_eduarda_dos_santos"])
        harness.wait_for("the exits", lambda: self.browser.texts("#lista-saidas td.nome"))
        harness.wait_for("the chart", lambda: self.browser.js(
            "return !!document.querySelector('#grafico svg')"))
        widths = self.browser.js(
            "return [document.documentElement.scrollWidth, window.innerWidth,"
            " Math.max(...Array.from(document.querySelectorAll('section, table, svg'),"
            " e => e.getBoundingClientRect().right))]")
        self.assertLessEqual(widths[1], self.width, "not a phone's width")
        self.assertLessEqual(widths[0], widths[1], "the page scrolls sideways")
        self.assertLessEqual(widths[2], widths[1], "a part sticks out of the screen")


if __name__ == "__main__":
    unittest.main()
