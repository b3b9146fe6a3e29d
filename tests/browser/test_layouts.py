"""The page on a database of the oldest layout: the bare tables, without the
history."""

import os
import unittest

import harness
from boardcase import BoardCase

MIGRATIONS = ["db/migrate-add-room-keys-and-insert-times.sql",
              "db/migrate-add-sala-historico.sql"]


class BareTables(BoardCase):
    layout = "bare"

    def chart_drawn(self):
        return self.browser.js("return !!document.querySelector('#grafico svg')")

    def test_room_and_history_not_kept_instead_of_the_chart(self):
        # The console's item 9 writes today's tables; these are written as
        # the oldest console wrote them. Someone leaves the middle and comes
        # back, so the console's order is none of the columns'.
        self.sql.run("INSERT INTO sala VALUES ('ana', 7, 8), ('bia', 3, 9), ('ana', 7, 10);"
                     "DELETE FROM sala WHERE usuario = 'bia';"
                     "INSERT INTO sala VALUES ('caio', 1, 11), ('bia', 3, 9);"
                     "INSERT INTO sala_saida VALUES ('davi', 4, 12), ('eva', 5, 13)",
                     self.database)
        self.open_board(["ana", "ana", "caio", "bia"])
        listing = harness.console(self.env, [2]).split("usuario\tid hora_entrada\n")[1]
        self.assertTrue(listing.startswith("ana 7 8\nana 7 10\ncaio 1 11\nbia 3 9\n"), listing)
        rows = self.browser.js(
            "return Array.from(document.querySelectorAll('#lista-sala tr'),"
            " r => Array.from(r.cells, c => c.textContent))")
        self.assertEqual(rows, [["ana", "7", "8", "sem registro", ""],
                                ["ana", "7", "10", "sem registro", ""],
                                ["caio", "1", "11", "sem registro", ""],
                                ["bia", "3", "9", "sem registro", ""]])
        harness.wait_for("the exits", lambda: self.browser.texts("#lista-saidas td.nome") ==
                         ["eva", "davi"])

        harness.wait_for("the history notice", lambda: self.browser.visible("sem-historico"))
        notice = self.browser.js("return document.getElementById('sem-historico').innerText")
        self.assertIn("O histórico da sala ainda não é guardado neste banco de dados.", notice)
        for migration in MIGRATIONS:
            self.assertIn(migration, notice)
        self.assertFalse(self.chart_drawn())
        self.assertFalse(self.browser.visible("grafico"))
        self.assertEqual(self.browser.text("grafico-nota"), "")
        # Still live on these tables.
        self.sql.run("INSERT INTO sala VALUES ('fabio', 6, 14)", self.database)
        harness.wait_for("the entry on the page", lambda: self.browser.room_names() ==
                         ["ana", "ana", "caio", "bia", "fabio"], timeout=harness.LIVE_SECONDS)
        self.assertTrue(self.browser.visible("sem-historico"))
        self.assertFalse(self.browser.visible("aviso-banco"))

        # Migrated while the page is open: the chart takes the notice's place
        # without a reload, once the board has looked at the tables again.
        for migration in MIGRATIONS:
            with open(os.path.join(os.environ["INTERCOM_SOURCE_DIR"], migration)) as f:
                self.sql.run(f.read(), self.database)
        harness.wait_for("the chart", self.chart_drawn)
        self.assertFalse(self.browser.visible("sem-historico"))
        self.assertTrue(self.browser.visible("grafico"))
        self.assertEqual(self.browser.text("grafico-nota"), "Máximo: 5 pessoas; agora 5.")
        self.still_same_document()
        # The only errors the browser logs are the board's answers that the
        # history is not kept yet, nor the musters (the bare tables lack
        # theirs too).
        errors = [e["message"] for e in self.browser.console_log() if e.get("level") == "SEVERE"]
        self.assertEqual([m for m in errors if not (
            ("/api/occupancy" in m or "/api/musters" in m) and " 503 " in m)], [])


if __name__ == "__main__":
    unittest.main()
