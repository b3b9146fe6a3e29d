"""A closed muster's report: opened from the list of past musters, printed
by Chromium with every name (read back from the PDF), and downloaded as
CSV through the page's link."""

import csv
import glob
import io
import os
import shutil
import tempfile
import unittest

import harness
from mustercase import RANK, STATUS_TEXT, MusterCase

# The console takes a name as one word.
SPECIAL = ["joão", "érica.nogueira", "<b>negrito</b>", "=1+2", "+5511999", "-menos",
           "@arroba", 'a,b"c"']
ROOM = tuple((i + 1, name, 8) for i, name in enumerate(
    SPECIAL + ["pessoa_%02d" % i for i in range(80)]))


class Report(MusterCase):
    room = ROOM

    def setUp(self):
        super().setUp()
        # The older one: a drill marked by both marshals, closed by bia.
        drill = self.start("drill")
        for name, status, user in (("joão", "safe", "ana"), ("=1+2", "help", "bia"),
                                   ("-menos", "absent", "ana"), ("pessoa_05", "safe", "bia"),
                                   ("pessoa_05", "help", "ana")):
            self.mark(drill, name, status, user)
        self.assertEqual(self.api("POST", "/api/musters/%d/close" % drill["id"], {}, "bia")[0], 200)
        self.drill = self.muster(drill["id"])
        # The newer one: real, with a note and a visitor, closed by ana.
        real = self.start("real", user="bia", note="Incêndio no 3º andar")
        status, doc = self.api("POST", "/api/musters/%d/people" % real["id"],
                               {"name": "Visitante Ümit", "status": "safe"})
        self.assertEqual(status, 201, doc)
        for name in SPECIAL:
            self.mark(real, name, "safe")
        self.assertEqual(self.api("POST", "/api/musters/%d/close" % real["id"], {})[0], 200)
        self.real = self.muster(real["id"])

    def report_rows(self):
        return self.browser.js(
            "return Array.from(document.querySelectorAll('#rel-pessoas tr'),"
            " r => [r.cells[0].firstChild.textContent, r.cells[2].textContent])")

    def open_past(self, index, muster):
        page = self.browser
        links = page.driver.find_elements("css selector", "#lista-anteriores a")
        links[index].click()
        harness.wait_for("the report of muster %d" % muster["id"], lambda: page.visible("relatorio") and
                         page.text("titulo-relatorio") == "Relatório da chamada nº %d" % muster["id"]
                         and len(self.report_rows()) == len(muster["people"]))

    def test_past_musters_open_reports_that_print_every_name(self):
        page = self.browser
        # Reading reports is for viewers too.
        self.login(page, "caio")
        harness.wait_for("the past musters", lambda: len(page.texts(".anterior-tipo")) == 2)
        kinds = [t.split(" \u2013 ")[0] for t in page.texts(".anterior-tipo")]
        self.assertEqual(kinds, ["Emergência real", "Simulado"])

        self.open_past(1, self.drill)
        rows = self.report_rows()
        self.assertEqual(sorted(n for n, _ in rows), sorted(p["name"] for p in self.drill["people"]))
        self.assertEqual({n: s for n, s in rows},
                         {p["name"]: STATUS_TEXT[p["status"]] for p in self.drill["people"]})
        # Not located first, then who needs help.
        ranks = [RANK[s] for _, s in rows]
        self.assertEqual(ranks, sorted(ranks))
        self.assertEqual(page.text("rel-tipo"), "Simulado")
        self.assertTrue(page.text("rel-inicio").endswith(", por ana"))
        self.assertRegex(page.text("rel-fim"), r"^\d\d/\d\d/\d{4} às \d\d:\d\d:\d\d, por bia \(")
        for status, count in self.drill["counts"].items():
            self.assertEqual(page.text("rel-" + status), str(count))

        text, pages = harness.pdf_text(page.pdf())
        lines = [line.strip() for line in text.splitlines()]
        missing = [p["name"] for p in self.drill["people"]
                   if not any(p["name"] in line for line in lines)]
        self.assertEqual(missing, [])
        for part in ("Relatório da chamada nº %d" % self.drill["id"], "Simulado", ", por ana",
                     ", por bia", "Não localizado", "Precisa de ajuda", "Ausente", "A salvo"):
            self.assertIn(part, text)
        # In the print too, the people not located come before the others.
        where = {p["name"]: text.index(p["name"]) for p in self.drill["people"]}
        unknown = [where[p["name"]] for p in self.drill["people"] if p["status"] == "unknown"]
        known = [where[p["name"]] for p in self.drill["people"] if p["status"] != "unknown"]
        self.assertLess(max(unknown), min(known))
        self.assertGreater(pages, 1)
        for screen_only in ("Baixar CSV", "Voltar ao quadro", "Chamadas anteriores", "Na sala agora"):
            self.assertNotIn(screen_only, text)

        # Back to the list, and the other one.
        page.driver.find_element("id", "relatorio-voltar").click()
        harness.wait_for("the list again", lambda: page.visible("anteriores"))
        self.open_past(0, self.real)
        self.assertEqual(page.text("rel-nota"), "Incêndio no 3º andar")
        self.assertEqual(page.text("rel-tipo"), "Emergência real")
        visitor = page.js("return Array.from(document.querySelectorAll('#rel-pessoas td.nome'))"
                          ".find(td => td.firstChild.textContent === 'Visitante Ümit').textContent")
        self.assertEqual(visitor, "Visitante Ümit (adicionada)")
        self.assertEqual(page.js("return document.querySelectorAll('#rel-pessoas b').length"), 0)
        self.no_console_errors()

    def test_downloads_as_csv(self):
        page = self.browser
        self.login(page, "ana")
        # A report's own address opens it, as after a reload.
        page.driver.get(self.board.url + "#chamada-%d" % self.real["id"])
        harness.wait_for("the report", lambda: page.visible("relatorio") and
                         len(self.report_rows()) == len(self.real["people"]))
        folder = tempfile.mkdtemp(prefix="intercom-downloads-")
        self.addCleanup(shutil.rmtree, folder, True)
        page.cdp("Browser.setDownloadBehavior", behavior="allow", downloadPath=folder)
        page.driver.find_element("id", "relatorio-csv").click()
        # Chromium writes into NAME.crdownload beside an empty NAME, then
        # moves the one over the other.
        def downloaded():
            files = glob.glob(os.path.join(folder, "*"))
            done = [f for f in files if os.path.getsize(f) > 0]
            return done if done and not any(f.endswith(".crdownload") for f in files) else None
        path = harness.wait_for("the CSV file", downloaded)[0]
        with open(path, "rb") as f:
            raw = f.read()
        # UTF-8, with or without the byte order mark spreadsheets look for.
        table = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
        self.assertEqual(table[0], ["person", "id", "name", "status", "marked_by", "marked_at", "added"])
        self.assertEqual(len(table), 1 + len(self.real["people"]))
        cells = {int(row[0]): row for row in table[1:]}
        for p in self.real["people"]:
            with self.subTest(name=p["name"]):
                row = cells[p["person"]]
                self.assertEqual(row[3], p["status"])
                if p["name"][0] in "=+-@":
                    # Written so that no spreadsheet runs it as a formula.
                    self.assertNotEqual(row[2][0], p["name"][0])
                    self.assertIn(p["name"], row[2])
                else:
                    self.assertEqual(row[2], p["name"])


if __name__ == "__main__":
    unittest.main()
