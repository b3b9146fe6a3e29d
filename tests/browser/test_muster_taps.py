"""A tap goes to the person the marshal aimed at: two marshals on phones,
one (ana, through the API as her phone sends it) marking people above the
row the other (bia, with real touches on a 412x915 touch screen) is about to
tap. The rows hold still while bia's screen is in use and sort themselves
once it rests, announced first; a tap on the status a person has changes
nothing; "Desfazer" marks the previous status again; two people of the same
name are told apart; a board without a state folder says why it asks for
the password again."""

import time
import unittest

import harness
from mustercase import STATUS_TEXT, MusterCase

# Two "silva" of different ids and entry times.
ROOM = tuple((300 + i, "pessoa_%02d" % i, 8) for i in range(22)) + (
    (401, "silva", 8), (402, "silva", 9))
TAPS = 50
# Every other tap comes this long after the one before: past the time an
# older page held its rows after a touch, short of the rest that lets the
# list sort itself.
AIM_SECONDS = 2.0
CYCLE = {"unknown": "safe", "safe": "help", "help": "absent", "absent": "safe"}
RANK = {"unknown": 0, "help": 1, "safe": 2, "absent": 3}


class Taps(MusterCase):
    width, height = 412, 915
    room = ROOM

    def touch(self, browser, x, y):
        """A finger's tap at (x, y) of the viewport."""
        point = {"x": x, "y": y, "radiusX": 4, "radiusY": 4, "force": 1, "id": 1}
        browser.cdp("Input.dispatchTouchEvent", type="touchStart", touchPoints=[point])
        browser.cdp("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])

    def centre_of(self, browser, person, status):
        """Where the row's button is on screen, brought into the middle of
        it first when it is not well inside."""
        return browser.js(
            "const b = document.querySelector('#pessoas button[data-person=\"' + arguments[0] +"
            " '\"][data-status=' + arguments[1] + ']');"
            "let r = b.getBoundingClientRect();"
            "if (r.top < 200 || r.bottom > innerHeight - 160) {"
            "  b.scrollIntoView({block: 'center'}); r = b.getBoundingClientRect(); }"
            "return [r.left + r.width / 2, r.top + r.height / 2];", person, status)

    def marks_by(self, doc, user):
        return [(e["person"], e["status"]) for e in doc["log"]
                if e["action"] == "mark" and e["by"] == user]

    def row_of(self, browser, person, what):
        return browser.js("const li = document.querySelector('#pessoas li[data-person=\"' +"
                          " arguments[0] + '\"]'); return " + what, person)

    def test_every_tap_lands_on_the_person_aimed_at(self):
        page = self.browser
        page.cdp("Emulation.setTouchEmulationEnabled", enabled=True, maxTouchPoints=5)
        self.login(page, "bia")
        muster = self.start(user="ana")
        harness.wait_for("the open muster", lambda: len(self.rows(page)) == len(ROOM),
                         timeout=harness.LIVE_SECONDS)
        status = {p["person"]: "unknown" for p in muster["people"]}
        names = {p["person"]: p["name"] for p in muster["people"]}

        # The same name twice, told apart beside the name.
        silvas = [p["person"] for p in muster["people"] if p["name"] == "silva"]
        metas = [self.row_of(page, p, "li.querySelector('.pessoa-meta').textContent") for p in silvas]
        self.assertEqual([m.split(" \u00b7 ")[0] for m in metas], ["id 401", "id 402"], metas)
        self.assertTrue(all(self.row_of(page, p, "li.classList.contains('homonimo')") for p in silvas))

        def sorted_people():
            return sorted(status, key=lambda p: (RANK[status[p]], names[p], p))

        aimed = []
        last_tap = time.monotonic()
        for k in range(TAPS):
            order = sorted_people()
            # Bia aims at a row in the lower half of the list as it sorts ...
            target = order[len(order) // 2 + k % 8]
            wanted = CYCLE[status[target]]
            x, y = self.centre_of(page, target, wanted)
            # ... and ana marks someone sorted above it meanwhile, which
            # moves the target's place in that order.
            above = order[k % (len(order) // 2)]
            theirs = "absent" if status[above] != "absent" else "unknown"
            code, _ = self.api("POST", "/api/musters/%d/marks" % muster["id"],
                               {"person": above, "status": theirs}, user="ana")
            self.assertEqual(code, 200)
            status[above] = theirs
            harness.wait_for("ana's mark on bia's page", lambda: self.row_of(
                page, above, "li.querySelector('.pessoa-situacao').textContent") ==
                STATUS_TEXT[theirs], timeout=harness.LIVE_SECONDS, interval=0.02)
            if k == 0:
                # Where the row is, highlighted.
                self.assertTrue(self.row_of(page, above, "'mudou' in li.dataset"))
            if k % 2:
                time.sleep(max(0.0, last_tap + AIM_SECONDS - time.monotonic()))
            self.touch(page, x, y)
            last_tap = time.monotonic()
            aimed.append((target, wanted))
            status[target] = wanted
            harness.wait_for("bia's mark %d on the board" % (k + 1), lambda: len(
                self.marks_by(self.muster(muster["id"]), "bia")) >= k + 1)
        landed = self.marks_by(self.muster(muster["id"]), "bia")
        wrong = [(names[a[0]], a[1], names[b[0]], b[1]) for a, b in zip(aimed, landed) if a != b]
        print("%d taps, %d on another person or status than aimed at" % (len(landed), len(wrong)))
        self.assertEqual(wrong, [])
        self.assertEqual(len(landed), TAPS)

        # A tap on the status a person has changes nothing: the next mark in
        # the log is the one after it.
        person = aimed[-1][0]
        x, y = self.centre_of(page, person, status[person])
        self.assertEqual(self.row_of(page, person, "li.querySelector('[aria-pressed=true]')"
                                     ".dataset.status"), status[person])
        self.touch(page, x, y)
        other = aimed[-2][0] if aimed[-2][0] != person else aimed[-3][0]
        then = CYCLE[status[other]]
        x, y = self.centre_of(page, other, then)
        self.touch(page, x, y)
        harness.wait_for("the mark after the pressed one", lambda: len(
            self.marks_by(self.muster(muster["id"]), "bia")) >= TAPS + 1)
        doc = self.muster(muster["id"])
        self.assertEqual(self.marks_by(doc, "bia")[TAPS:], [(other, then)])
        self.assertEqual([p["status"] for p in doc["people"] if p["person"] == person],
                         [status[person]])

        # The confirmation names the person and the new status; its undo
        # marks the previous status again.
        before = status[other]
        status[other] = then
        harness.wait_for("the confirmation", lambda: page.visible("confirmacao"))
        self.assertEqual(page.js("return document.querySelector('#confirmacao .confirmacao-texto')"
                                 ".textContent"),
                         "%s (%s): %s" % (names[other], self.row_of(
                             page, other, "li.querySelector('.pessoa-meta').textContent"),
                             STATUS_TEXT[then]))
        x, y = page.js("const r = document.querySelector('#confirmacao .desfazer')"
                       ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]")
        self.touch(page, x, y)
        harness.wait_for("the undo on the board", lambda: [
            p["status"] for p in self.muster(muster["id"])["people"] if p["person"] == other]
            == [before])
        self.assertEqual(self.marks_by(self.muster(muster["id"]), "bia")[TAPS:],
                         [(other, then), (other, before)])
        status[other] = before

        # Back to "not located" is a button of its own.
        x, y = self.centre_of(page, person, "unknown")
        self.touch(page, x, y)
        harness.wait_for("back to not located", lambda: [
            p["status"] for p in self.muster(muster["id"])["people"] if p["person"] == person]
            == ["unknown"])

        # At rest, the list announces the move, then sorts itself.
        harness.wait_for("the move announced", lambda: page.visible("aviso-ordem"), timeout=15)
        self.assertTrue(page.js("return document.querySelectorAll('#pessoas li[data-vai-mudar]')"
                                ".length > 0"))
        harness.wait_for("the rows in order", lambda: self.in_status_order(self.rows(page)),
                         timeout=10)
        self.assertEqual(sorted(self.rows(page)), sorted(
            [names[p], STATUS_TEXT[s]] for p, s in
            ((p["person"], p["status"]) for p in self.muster(muster["id"])["people"])))


class NoStateFolder(MusterCase):
    room = ROOM[:2]

    def test_the_login_form_says_why_after_a_restart(self):
        page = self.browser
        self.login(page, "bia")
        self.board.stop()
        self.board.start()
        # The page finds out by itself, as a phone left open would.
        harness.wait_for("the login form with its reason", lambda: page.visible("entrar") and
                         page.visible("erro"), timeout=harness.LIVE_SECONDS + 10)
        self.assertIn("reiniciado sem pasta de estado", page.text("erro"))


if __name__ == "__main__":
    unittest.main()
