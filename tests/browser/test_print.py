"""The roll call: Chromium's print of the page, read back from the PDF."""

import unittest

import harness
from boardcase import BoardCase


class RollCall(BoardCase):
    def test_prints_every_name_on_one_page(self):
        # Sizes that take each of the print layouts (a table, then two,
        # three and four columns), each near the top of its range.
        for count in (4, 30, 80, 150, 200):
            with self.subTest(people=count):
                self.sql.run("DELETE FROM sala", self.database)
                names = ["pessoa-%03d" % i for i in range(count - 1)] + ["<b>x</b>&amp;"]
                harness.console(self.env, *[[9, i + 1, n, 8] for i, n in enumerate(names)])
                self.open_board(names)
                text, pages = harness.pdf_text(self.browser.pdf())
                self.assertEqual(pages, 1)
                lines = [l.strip() for l in text.splitlines()]
                missing = [n for n in names if not any(n in l for l in lines)]
                self.assertEqual(missing, [])
                self.assertIn("Chamada de ", text)
                self.assertIn(": %d pessoas na sala." % count, text)
                # The screen's other parts stay off the paper.
                self.assertNotIn("Últimas saídas", text)
                self.assertNotIn("Imprimir lista", text)

    def test_the_button_prints(self):
        harness.enter(self.env, 1, "ana", 8)
        self.open_board(["ana"])
        self.browser.js("window.printed = 0; window.print = () => { window.printed += 1; }")
        self.browser.driver.find_element("id", "imprimir").click()
        self.assertEqual(self.browser.js("return window.printed"), 1)
        self.assertRegex(self.browser.text("impresso-em"),
                         r"^Impresso em \d\d/\d\d/\d{4} às \d\d:\d\d:\d\d\.$")


if __name__ == "__main__":
    unittest.main()
