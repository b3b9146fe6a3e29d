"""The roll call on the page: marshals running one together, a viewer
watching, a page that slept, the database gone, and a phone's screen."""

import os
import shutil
import tempfile
import unittest

from selenium.webdriver.common.keys import Keys

import harness
from mustercase import STATUS_TEXT, MusterCase

# The console takes a name as one word.
ROOM = ((11, "ana.paula", 8), (12, "joão", 8), (13, "zé.carlos", 9),
        (14, '<img/src=x/onerror="window.pwned=1">', 9), (15, "bruna", 10))
NAMES = [n for _, n, _ in ROOM]


class TwoMarshals(MusterCase):
    room = ROOM

    def test_each_sees_the_others_marks_and_a_reload_the_same_state(self):
        ana, bia = self.browser, self.new_browser()
        self.login(ana, "ana")
        self.login(bia, "bia")
        for page in (ana, bia):
            self.assertTrue(page.visible("iniciar"))
            self.assertFalse(page.visible("chamada"))

        self.click(ana, "iniciar-chamada")
        harness.wait_for("the start's confirmation", lambda: ana.visible("dialogo-iniciar"))
        self.assertEqual(ana.text("dialogo-iniciar-texto"),
                         "Todos que estão na sala agora (5 pessoas) entram na lista da chamada.")
        self.click(ana, "iniciar-simulado")
        for page in (ana, bia):
            harness.wait_for("the open muster on each page", lambda: page.visible("chamada") and
                             len(self.rows(page)) == 5, timeout=harness.LIVE_SECONDS)
            self.assertFalse(page.visible("iniciar"))
            self.assertEqual(page.text("titulo-chamada"), "Chamada em andamento \u2013 Simulado")
            self.assertEqual(sorted(self.rows(page)), sorted([n, "Não localizado"] for n in NAMES))
            self.assertEqual(self.counts_on(page), {"unknown": 5, "safe": 0, "help": 0, "absent": 0})
        status, muster = self.api("GET", "/api/musters/current")
        self.assertEqual(status, 200, muster)
        self.assertEqual((muster["kind"], muster["started_by"]), ("drill", "ana"))

        # Each marshal's tap shows on the other's page.
        for marshal, other, name, status in ((ana, bia, "joão", "safe"), (bia, ana, "zé.carlos", "help"),
                                             (ana, bia, "bruna", "absent"), (bia, ana, "bruna", "safe")):
            with self.subTest(name=name, status=status):
                self.tap(marshal, name, status)
                self.seen_within(other, "%s %s on the other page" % (name, status),
                                 lambda: self.status_on(other, name) == STATUS_TEXT[status])
        expected = {"unknown": 2, "safe": 2, "help": 1, "absent": 0}
        for page in (ana, bia):
            harness.wait_for("the counts", lambda: self.counts_on(page) == expected)
            # Not located first, then who needs help, once no finger is on the list.
            harness.wait_for("the rows in order", lambda: self.in_status_order(self.rows(page)))
            self.assertEqual(page.js("return window.pwned === undefined"), True)
            self.assertEqual([r for r in self.rows(page) if r[0] == NAMES[3]],
                             [[NAMES[3], "Não localizado"]])

        doc = self.muster(muster["id"])
        self.assertEqual({p["name"]: (p["status"], p["marked_by"]) for p in doc["people"]},
                         {"ana.paula": ("unknown", None), "joão": ("safe", "ana"),
                          "zé.carlos": ("help", "bia"), NAMES[3]: ("unknown", None),
                          "bruna": ("safe", "bia")})
        bruna = self.person(doc, "bruna")["person"]
        # The log keeps both marks of the same person.
        self.assertEqual([(e["by"], e["status"]) for e in doc["log"] if e.get("person") == bruna
                          and e.get("status") not in (None, "unknown")],
                         [("ana", "absent"), ("bia", "safe")])
        # Who marked a person, on the other marshal's page.
        marked = bia.js("return Array.from(document.querySelectorAll('#pessoas li'))"
                        ".find(li => li.querySelector('.pessoa-nome').textContent === 'joão')"
                        ".querySelector('.pessoa-marca').textContent")
        self.assertRegex(marked, r"^ana às \d\d:\d\d:\d\d$")
        for page in (ana, bia):
            self.still_same_document_of(page)

        # A reload comes back to the same state: everyone with the same
        # status. Not the same order: rows hold their places for a moment
        # after a tap, so that none moves under a finger, and a reload
        # sorts them afresh.
        before = sorted(self.rows(bia))
        bia.driver.refresh()
        harness.wait_for("the same muster after a reload",
                         lambda: sorted(self.rows(bia)) == before)
        self.assertEqual(self.counts_on(bia), expected)
        for page in (ana, bia):
            self.no_console_errors_of(page)

    def test_search_add_and_close_saying_how_many_are_not_located(self):
        page = self.browser
        self.login(page, "ana")
        self.click(page, "iniciar-chamada")
        harness.wait_for("the start's confirmation", lambda: page.visible("dialogo-iniciar"))
        page.driver.find_element("id", "iniciar-nota").send_keys("Alarme do 2º andar")
        self.click(page, "iniciar-real")
        harness.wait_for("the open muster", lambda: len(self.rows(page)) == 5)
        self.assertEqual(page.text("titulo-chamada"), "Chamada em andamento \u2013 Emergência real")
        self.assertEqual(page.text("chamada-nota"), "Alarme do 2º andar")
        status, muster = self.api("GET", "/api/musters/current")
        self.assertEqual((muster["kind"], muster["note"]), ("real", "Alarme do 2º andar"))

        search = page.driver.find_element("id", "busca")

        def type_search(text):
            search.send_keys(Keys.CONTROL, "a")
            search.send_keys(Keys.BACKSPACE)
            if text:
                search.send_keys(text)

        # Accents and case aside, by any part of the name.
        for typed, shown in (("joao", ["joão"]), ("ZE", ["zé.carlos"]), ("bru", ["bruna"]),
                             ("img", [NAMES[3]]), ("", NAMES)):
            with self.subTest(search=typed):
                type_search(typed)
                self.assertEqual(sorted(n for n, _ in self.rows(page)), sorted(shown))

        # Someone at the assembly point who is not on the list.
        type_search("Visitante Ümit")
        harness.wait_for("nobody found", lambda: self.rows(page) == [])
        self.assertTrue(page.visible("pessoas-vazia"))
        page.driver.find_element("css selector", "#pessoas-vazia button").click()
        harness.wait_for("the form to add", lambda: page.visible("dialogo-adicionar"))
        self.assertEqual(page.js("return document.getElementById('adicionar-nome').value"),
                         "Visitante Ümit")
        page.driver.find_element("css selector", "#form-adicionar input[value=help]").click()
        self.click(page, "adicionar-confirmar")
        harness.wait_for("the one added", lambda: self.status_on(page, "Visitante Ümit") ==
                         "Precisa de ajuda")
        added = self.person(self.muster(muster["id"]), "Visitante Ümit")
        self.assertEqual((added["id"], added["added"], added["status"]), (None, True, "help"))

        # Another marshal's mark through the API, seen on the page.
        self.mark(muster, "joão", "safe", user="bia")
        self.seen_within(page, "a mark through the API",
                         lambda: self.status_on(page, "joão") == "A salvo")

        # The close says how many are still not located; one may go back.
        unknown = self.muster(muster["id"])["counts"]["unknown"]
        self.assertEqual(unknown, 4)
        self.click(page, "encerrar")
        harness.wait_for("the close's confirmation", lambda: page.visible("dialogo-encerrar"))
        self.assertEqual(page.text("dialogo-encerrar-texto"), "Ainda há 4 pessoas não localizadas.")
        page.driver.find_element("css selector", "#dialogo-encerrar [data-fecha]").click()
        harness.wait_for("the confirmation gone", lambda: not page.visible("dialogo-encerrar"))
        self.assertEqual(self.api("GET", "/api/musters/current")[0], 200)
        self.click(page, "encerrar")
        harness.wait_for("the close's confirmation", lambda: page.visible("dialogo-encerrar"))
        self.click(page, "encerrar-confirmar")
        harness.wait_for("the report", lambda: page.visible("relatorio") and
                         not page.visible("chamada"))
        self.assertTrue(page.driver.current_url.endswith("#chamada-%d" % muster["id"]))
        closed = self.muster(muster["id"])
        self.assertEqual(closed["closed_by"], "ana")
        self.assertIsNotNone(closed["closed_at"])
        self.click(page, "relatorio-voltar")
        harness.wait_for("the board again, ready for another", lambda: page.visible("iniciar") and
                         not page.visible("relatorio"))
        harness.wait_for("the past muster listed", lambda: page.texts(".anterior-tipo") and
                         page.texts(".anterior-tipo")[0].startswith("Emergência real"))
        self.no_console_errors_of(page)

    def still_same_document_of(self, browser):
        self.assertTrue(browser.js("return window.sameDocument === true"), "the page was reloaded")

    def no_console_errors_of(self, browser):
        errors = [e for e in browser.console_log() if e.get("level") == "SEVERE"]
        self.assertEqual(errors, [])


class Viewer(MusterCase):
    room = ROOM

    def test_sees_the_muster_without_buttons_and_cannot_write(self):
        muster = self.start()
        self.mark(muster, "joão", "safe")
        page = self.browser
        self.login(page, "caio")
        harness.wait_for("the open muster", lambda: len(self.rows(page)) == 5)
        self.assertEqual(self.status_on(page, "joão"), "A salvo")
        self.assertEqual(page.text("quem-papel"), "consulta")
        self.assertFalse(page.visible("iniciar"))
        self.assertEqual(self.visible_buttons(page, "main"), [])
        self.assertEqual(page.js("return document.querySelectorAll('#pessoas button').length"), 0)

        self.mark(muster, "bruna", "help", user="bia")
        self.seen_within(page, "a marshal's mark on the viewer's page",
                         lambda: self.status_on(page, "bruna") == "Precisa de ajuda")

        # The page's own way to write, with the viewer's session and token.
        before = self.muster(muster["id"])
        path = "/api/musters/%d" % muster["id"]
        for what, target, body in (("start", "/api/musters", {"kind": "drill"}),
                                   ("mark", path + "/marks", {"person": 1, "status": "safe"}),
                                   ("add", path + "/people", {"name": "x", "status": "safe"}),
                                   ("close", path + "/close", {})):
            with self.subTest(what):
                status = page.js(
                    "return fetch('/api/session', {credentials: 'same-origin'}).then(r => r.json())"
                    ".then(s => fetch(arguments[0], {method: 'POST', credentials: 'same-origin',"
                    "  headers: {'Content-Type': 'application/json', 'X-CSRF-Token': s.csrf},"
                    "  body: JSON.stringify(arguments[1])})).then(r => r.status)", target, body)
                self.assertEqual(status, 403)
        after = self.muster(muster["id"])
        self.assertEqual(after, before)
        self.assertIsNone(after["closed_at"])


class LogOut(MusterCase):
    def test_the_button_ends_the_session(self):
        page = self.browser
        self.login(page, "bia")
        self.assertEqual(page.text("quem-papel"), "brigadista")
        self.click(page, "sair")
        harness.wait_for("the login form again",
                         lambda: page.driver.find_element("name", "password"))
        self.assertEqual(page.js("return fetch('/api/session', {credentials: 'same-origin'})"
                                 ".then(r => r.status)"), 401)
        page.driver.get(self.board.url)
        harness.wait_for("the login form, not the board",
                         lambda: page.driver.find_element("name", "password"))
        self.assertFalse(page.js("return !!document.getElementById('quem')"))


class SleptPhone(MusterCase):
    """A phone that slept: the page was frozen while its stream died with a
    board that restarted, and marks came meanwhile. Without logins: everyone
    is the marshal "local"."""

    logins = False
    room = ROOM
    board_args = ("--keep-alive", "0.5")

    def test_comes_back_to_the_same_state_without_a_reload(self):
        page = self.browser
        self.open_page(page)
        self.assertEqual(page.text("quem-nome"), "local")
        self.assertFalse(page.visible("sair"))
        self.click(page, "iniciar-chamada")
        harness.wait_for("the confirmation", lambda: page.visible("dialogo-iniciar"))
        self.click(page, "iniciar-simulado")
        harness.wait_for("the open muster", lambda: len(self.rows(page)) == 5)
        self.tap(page, "ana.paula", "safe")
        harness.wait_for("the tap", lambda: self.status_on(page, "ana.paula") == "A salvo")
        # The page shows a tap while it sends it: the board must have stored
        # it before it stops, or the page rightly says the mark failed.
        harness.wait_for("the tap on the board", lambda: self.person(
            self.api("GET", "/api/musters/current")[1], "ana.paula")["status"] == "safe")

        page.cdp("Page.setWebLifecycleState", state="frozen")
        self.addCleanup(lambda: page.cdp("Page.setWebLifecycleState", state="active"))
        self.board.stop()
        self.board.start()
        # Found again from the database once the board has read it.
        status, muster = harness.wait_for("the open muster after the restart", lambda: (
            lambda answer: answer if answer[0] != 503 else None)(self.api("GET", "/api/musters/current")))
        self.assertEqual(status, 200, muster)
        self.mark(muster, "joão", "absent")
        self.mark(muster, "zé.carlos", "help")
        page.cdp("Page.setWebLifecycleState", state="active")
        try:
            harness.wait_for("the marks made while it slept", lambda: (
                self.status_on(page, "joão"), self.status_on(page, "zé.carlos"),
                self.status_on(page, "ana.paula")) == ("Ausente", "Precisa de ajuda", "A salvo"))
        except AssertionError as failure:
            # What the page shows and what the board said, for whoever reads
            # the failure.
            with open(self.board.log.name, errors="replace") as log:
                said = log.read()[-2000:]
            raise AssertionError("%s; the page: %r, live: %r; the board: %s" % (
                failure, self.rows(page),
                page.js("return document.body.classList.contains('ao-vivo')"), said)) from None
        self.assertEqual(self.counts_on(page), {"unknown": 2, "safe": 1, "help": 1, "absent": 1})
        self.still_same_document()
        # And the stream it opened again brings the next one live.
        self.mark(muster, "bruna", "safe")
        self.seen_within(page, "a mark after the sleep", lambda: self.status_on(page, "bruna") == "A salvo")


class DatabaseOutage(MusterCase):
    """The database stops during a muster: the view says so and how many
    actions wait, marks go on, and it all reaches the database after."""

    logins = False
    room = ROOM

    def setUp(self):
        self.server = harness.PrivateServer()
        self.addCleanup(self.server.close)
        self.use_database(self.server.port)
        # Up again for the database's removal, whatever the test left.
        self.addCleanup(self.server.start)
        state = tempfile.mkdtemp(prefix="intercom-board-state-")
        self.addCleanup(shutil.rmtree, state, True)
        self.board_args = ("--state-dir", state)
        self.start_board()

    def test_says_so_counts_what_waits_and_goes_on(self):
        page = self.browser
        self.open_page(page)
        self.click(page, "iniciar-chamada")
        harness.wait_for("the confirmation", lambda: page.visible("dialogo-iniciar"))
        self.click(page, "iniciar-real")
        harness.wait_for("the open muster", lambda: len(self.rows(page)) == 5)
        # The start reaches the database a moment after its answer.
        harness.wait_for("the start stored", lambda: not page.visible("chamada-banco"))

        self.server.stop()
        harness.wait_for("the outage in the muster view", lambda: page.visible("chamada-banco"))
        self.assertEqual(page.text("chamada-banco-titulo"), "Banco de dados inacessível.")
        for name, status in (("joão", "safe"), ("bruna", "help"), ("ana.paula", "absent")):
            self.tap(page, name, status)
            harness.wait_for("a mark kept without the database",
                             lambda: self.status_on(page, name) == STATUS_TEXT[status] and
                             not page.js("return !!document.querySelector('#pessoas .enviando')"))
        _, doc = self.api("GET", "/api/musters/current")
        self.assertGreaterEqual(doc["pending"], 3)
        harness.wait_for("what waits, on the page", lambda: page.text("chamada-banco-texto").startswith(
            "%d ações aguardam gravação." % self.api("GET", "/api/musters/current")[1]["pending"]))
        self.assertEqual(self.counts_on(page), {"unknown": 2, "safe": 1, "help": 1, "absent": 1})
        self.still_same_document()
        # A reload while the database is away finds the muster on the board.
        before = sorted(self.rows(page))
        page.driver.refresh()
        harness.wait_for("the muster after a reload", lambda: sorted(self.rows(page)) == before and
                         page.visible("chamada-banco"))
        page.js("window.sameDocument = true")

        self.server.start()
        harness.wait_for("everything stored", lambda: self.api("GET", "/api/musters/current")[1]
                         ["pending"] == 0)
        harness.wait_for("the notice gone", lambda: not page.visible("chamada-banco"))
        self.still_same_document()

    def test_starts_one_on_a_page_opened_with_the_database_gone(self):
        self.server.stop()
        harness.wait_for("the board to know", lambda: self.board.get("/api/status")["database"] ==
                         "unreachable")
        page = self.browser
        self.open_page(page)
        harness.wait_for("the start offered", lambda: page.visible("iniciar"))
        self.click(page, "iniciar-chamada")
        harness.wait_for("the confirmation", lambda: page.visible("dialogo-iniciar"))
        self.click(page, "iniciar-real")
        # Everyone of the board's last read of the room.
        harness.wait_for("the open muster", lambda: sorted(n for n, _ in self.rows(page)) ==
                         sorted(NAMES))
        harness.wait_for("the outage said", lambda: page.text("chamada-banco-texto").startswith(
            "1 ação aguarda gravação."))
        self.server.start()
        harness.wait_for("the notice gone", lambda: not page.visible("chamada-banco"))


class OnAPhone(MusterCase):
    """From the start to the report at a phone's width, by taps."""

    width, height = 390, 844
    logins = False
    room = tuple((100 + i, "pessoa_%02d" % i, 8) for i in range(40)) + (
        (200, "maria_eduarda_dos_santos_albuquerque_de_oliveira", 9), (201, "x" * 60, 9))

    def fits(self):
        widths = self.browser.js("return [document.documentElement.scrollWidth, window.innerWidth]")
        self.assertLessEqual(widths[0], widths[1], "the page scrolls sideways")

    def small_targets(self, selector):
        """The visible buttons and links under selector less than 44 px high."""
        return self.browser.js(
            "return Array.from(document.querySelectorAll(arguments[0] + ' button,'"
            " + arguments[0] + ' a.acao, ' + arguments[0] + ' input')).filter(b =>"
            " b.getClientRects().length && b.type !== 'radio' && b.getBoundingClientRect().height < 44)"
            ".map(b => b.textContent || b.id)", selector)

    def test_runs_a_muster_by_taps_and_fits_the_screen(self):
        page = self.browser
        self.open_page(page)
        self.assertLessEqual(page.js("return window.innerWidth"), self.width)
        self.click(page, "iniciar-chamada")
        harness.wait_for("the confirmation", lambda: page.visible("dialogo-iniciar"))
        self.assertEqual(self.small_targets("#dialogo-iniciar"), [])
        self.click(page, "iniciar-simulado")
        harness.wait_for("the open muster", lambda: len(self.rows(page)) == 42)
        self.fits()
        self.assertEqual(self.small_targets("#chamada"), [])

        for name, status in (("pessoa_03", "safe"), ("pessoa_17", "help"), ("x" * 60, "absent"),
                             ("pessoa_39", "safe")):
            self.tap(page, name, status)
            harness.wait_for("the tap", lambda: self.status_on(page, name) == STATUS_TEXT[status])
        # Back to not located by the row's own button.
        self.tap(page, "pessoa_39", "unknown")
        harness.wait_for("the mark taken back", lambda: self.status_on(page, "pessoa_39") == "Não localizado")
        # Far down the list, the counts are still in sight.
        page.js("document.querySelector('#pessoas li:last-child').scrollIntoView()")
        top, bottom = page.js("const r = document.getElementById('contagens').getBoundingClientRect();"
                              " return [r.top, r.bottom]")
        self.assertGreaterEqual(top, 0)
        self.assertLessEqual(bottom, page.js("return window.innerHeight"))
        self.fits()
        # Back up to the muster's buttons, as a marshal would scroll.
        page.js("window.scrollTo(0, 0)")
        shots = os.environ.get("INTERCOM_BROWSER_SHOTS")
        if shots:
            page.driver.save_screenshot(os.path.join(shots, "muster-phone.png"))

        self.click(page, "encerrar")
        harness.wait_for("the close's confirmation", lambda: page.visible("dialogo-encerrar"))
        self.assertEqual(page.text("dialogo-encerrar-texto"), "Ainda há 39 pessoas não localizadas.")
        self.assertEqual(self.small_targets("#dialogo-encerrar"), [])
        self.click(page, "encerrar-confirmar")
        harness.wait_for("the report", lambda: page.visible("relatorio"))
        self.fits()
        self.assertEqual(self.small_targets("#relatorio .relatorio-acoes"), [])
        if shots:
            page.driver.save_screenshot(os.path.join(shots, "muster-report-phone.png"))


if __name__ == "__main__":
    unittest.main()
