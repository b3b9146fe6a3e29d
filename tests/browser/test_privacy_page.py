"""A person's own record as intercom-privacy prints it: the page renders in
headless Chromium, holds the person's data and nobody else's, and prints to
PDF."""

import os
import subprocess
import tempfile
import unittest

import harness

PRIVACY = os.environ["INTERCOM_PRIVACY_BINARY"]


class PersonsPage(unittest.TestCase):
    def setUp(self):
        self.port = int(os.environ["MYSQL_TCP_PORT"])
        self.database, self.sql = self.enterContext(harness.test_database(self.port))
        self.env = harness.db_env(self.database, self.port)
        self.folder = tempfile.TemporaryDirectory(prefix="intercom-privacy-page-")
        self.addCleanup(self.folder.cleanup)

    def export(self, *args):
        page = os.path.join(self.folder.name, "pessoa.html")
        env = dict(self.env, INTERCOM_PRIVACY_CONFIG="/dev/null")
        done = subprocess.run([PRIVACY, "export", *args, "--html", page], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return page

    def test_the_record_renders_and_prints(self):
        self.sql.run(
            "INSERT INTO usuario VALUES (7, 'Ana <b>Lima</b> & Cia', 'ana@example.org', "
            "'123.456.789-09', '+55 11 98765-4321'), (8, 'Bruno Souza', 'b@example.org', "
            "'1', '2');"
            "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('Ana Lima', 7, 8), "
            "('Bruno Souza', 8, 9);"
            "DELETE FROM sala WHERE id = 7;"
            "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('Ana Lima', 7, 17);"
            "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, pessoa, id, nome,"
            " situacao, modalidade, por, endereco, em_utc) VALUES"
            " (RANDOM_BYTES(16), 0, 1, 1, 'inicio', NULL, NULL, NULL, NULL, 'drill', 'mara',"
            " '192.0.2.7', '2026-03-01 10:00:00'),"
            " (RANDOM_BYTES(16), 1, 1, 1, 'pessoa', 1, 7, 'Ana Lima', 'unknown', NULL, 'mara',"
            " '192.0.2.7', '2026-03-01 10:00:00'),"
            " (RANDOM_BYTES(16), 0, 1, 2, 'marca', 1, NULL, NULL, 'safe', NULL, 'mara',"
            " '192.0.2.7', '2026-03-01 10:01:00')", self.database)
        page = self.export("7")
        browser = harness.Browser()
        self.addCleanup(browser.close)
        browser.driver.get("file://" + page)
        self.assertEqual(browser.js("return document.documentElement.lang"), "pt-BR")
        self.assertEqual(browser.js("return document.title"), "Dados pessoais — pessoa 7")
        text = browser.js("return document.body.innerText")
        for piece in ("Ana <b>Lima</b> & Cia", "ana@example.org", "123.456.789-09",
                      "+55 11 98765-4321", "Chamada 1 (simulado)", "em segurança", "mara",
                      "saída registrada"):
            self.assertIn(piece, text)
        self.assertNotIn("Bruno", text)
        # The name came as text, not as markup.
        self.assertEqual(browser.js("return document.querySelectorAll('td b').length"), 0)
        self.assertEqual(browser.console_log(), [])
        pdf, pages = harness.pdf_text(browser.pdf())
        self.assertGreaterEqual(pages, 1)
        self.assertLessEqual(pages, 2)
        for piece in ("Dados pessoais guardados sobre a pessoa 7", "ana@example.org",
                      "Chamadas de emergência", "Lei 13.709/2018"):
            self.assertIn(piece, pdf)

    def test_the_short_confirmation_prints_too(self):
        self.sql.run("INSERT INTO usuario VALUES (7, 'Ana Lima', 'ana@example.org', '1', '2')",
                     self.database)
        page = self.export("7", "--simple")
        browser = harness.Browser()
        self.addCleanup(browser.close)
        browser.driver.get("file://" + page)
        text, pages = harness.pdf_text(browser.pdf())
        self.assertEqual(pages, 1)
        self.assertIn("cadastro (nome, e-mail, CPF, celular)", text)
        self.assertNotIn("ana@example.org", text)


if __name__ == "__main__":
    unittest.main()
