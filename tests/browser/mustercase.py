"""What the roll call's page tests share: a board with marshals and a viewer
(or without logins, where everyone is the marshal "local"), the login
through the page's form, the muster API over HTTP Basic, and the muster view
read back from the page."""

import os
import shutil
import subprocess
import tempfile
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from boardcase import BoardCase

STATUS_TEXT = {"unknown": "Não localizado", "safe": "A salvo", "help": "Precisa de ajuda",
               "absent": "Ausente"}
RANK = {"Não localizado": 0, "Precisa de ajuda": 1, "A salvo": 2, "Ausente": 3}
# Another marshal's mark reaches a page within this.
MARK_SECONDS = 1.0

ACCOUNTS = {"ana": ("marshal", "ana-tem-a-chave"), "bia": ("marshal", "bia-tem-outra"),
            "caio": ("viewer", "caio-so-olha")}


def add_user(path, name, password, role):
    done = subprocess.run([harness.BOARD, "--add-user", path, name, "--role", role],
                          input=(password + "\n").encode(), capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr


class MusterCase(BoardCase):
    logins = True  # a users file with ACCOUNTS; else everyone is "local"
    room = ()  # (id, name, hour) let in through the console before the board starts

    def setUp(self):
        self.port = int(os.environ["MYSQL_TCP_PORT"])
        self.use_database(self.port)
        self.start_board()

    def start_board(self):
        if self.room:
            harness.console(self.env, *[[9, i, n, h] for i, n, h in self.room])
        args = list(self.board_args)
        if self.logins:
            folder = tempfile.mkdtemp(prefix="intercom-marshals-")
            self.addCleanup(shutil.rmtree, folder, True)
            users = os.path.join(folder, "users")
            for name, (role, password) in ACCOUNTS.items():
                add_user(users, name, password, role)
            args += ["--users", users]
        self.board = harness.Board(self.env, args=args,
                                   credentials=self.credentials("ana"))
        self.addCleanup(self.board.close)
        if self.room:
            names = sorted(n for _, n, _ in self.room)
            harness.wait_for("the board to read the room", lambda: (
                lambda answer: answer[0] == 200 and sorted(p["name"] for p in answer[1]["in_room"])
                == names)(self.api("GET", "/api/room")))
        self.browser = self.new_browser()

    def new_browser(self):
        browser = harness.Browser(self.width, self.height)
        self.addCleanup(browser.close)
        return browser

    def credentials(self, user):
        return (user, ACCOUNTS[user][1]) if self.logins else None

    # ---- the API, as a script would use it --------------------------------

    def api(self, method, path, body=None, user="ana"):
        return self.board.call(method, path, body, self.credentials(user))

    def start(self, kind="drill", user="ana", **more):
        status, doc = self.api("POST", "/api/musters", dict(kind=kind, **more), user)
        self.assertEqual(status, 201, doc)
        return doc

    def mark(self, muster, name, status, user="ana"):
        person = self.person(muster, name)["person"]
        code, doc = self.api("POST", "/api/musters/%d/marks" % muster["id"],
                             {"person": person, "status": status}, user)
        self.assertEqual(code, 200, doc)
        return doc

    def muster(self, muster_id):
        status, doc = self.api("GET", "/api/musters/%d" % muster_id)
        self.assertEqual(status, 200, doc)
        return doc

    def person(self, doc, name):
        found = [p for p in doc["people"] if p["name"] == name]
        self.assertEqual(len(found), 1, (name, doc["people"]))
        return found[0]

    # ---- the page ------------------------------------------------------------

    def login(self, browser, user):
        """Through the board's login form, then waits for the page to say who."""
        browser.driver.get(self.board.url)
        field = harness.wait_for("the login form",
                                 lambda: browser.driver.find_element(By.NAME, "user"))
        field.send_keys(user)
        browser.driver.find_element(By.NAME, "password").send_keys(ACCOUNTS[user][1] + Keys.ENTER)
        harness.wait_for("the board, logged in as " + user,
                         lambda: browser.visible("quem") and browser.text("quem-nome") == user)
        self.settled(browser)
        browser.js("window.sameDocument = true")

    def open_page(self, browser, query=""):
        browser.driver.get(self.board.url + query)
        self.settled(browser)
        browser.js("window.sameDocument = true")

    def settled(self, browser):
        """Waits until the page has read the board's musters: an open one
        shows, or (for a marshal) the button to start one."""
        harness.wait_for("the muster view or its start", lambda: browser.visible("chamada") or
                         browser.visible("iniciar") or browser.visible("anteriores"))

    def rows(self, browser):
        """The muster view's visible rows, in order: [name, status]."""
        return browser.js(
            "return Array.from(document.querySelectorAll('#pessoas li'))"
            ".filter(li => !li.hidden)"
            ".map(li => [li.querySelector('.pessoa-nome').textContent,"
            "            li.querySelector('.pessoa-situacao').textContent])")

    def status_on(self, browser, name):
        return dict(self.rows(browser)).get(name)

    def counts_on(self, browser):
        return {s: int(browser.text("conta-" + s)) for s in STATUS_TEXT}

    def tap(self, browser, name, status):
        """A real click on the row's button, found by the person's name."""
        button = browser.js(
            "const li = Array.from(document.querySelectorAll('#pessoas li'))"
            "  .find(li => li.querySelector('.pessoa-nome').textContent === arguments[0]);"
            "return li.querySelector('button[data-status=' + arguments[1] + ']');", name, status)
        # Aimed as a person aims: at a row in the middle of the screen, not
        # at the foot, where the note of the last mark sits over the list.
        browser.js("arguments[0].scrollIntoView({block: 'center'});", button)
        button.click()

    def click(self, browser, element_id):
        browser.driver.find_element(By.ID, element_id).click()

    def seen_within(self, browser, what, check, seconds=MARK_SECONDS):
        """Waits for check on the page, at most seconds; returns the time taken."""
        began = time.monotonic()
        harness.wait_for(what, check, timeout=seconds, interval=0.02)
        taken = time.monotonic() - began
        print("%s: %.2f s" % (what, taken))
        return taken

    def visible_buttons(self, browser, selector):
        return browser.js(
            "return Array.from(document.querySelectorAll(arguments[0] + ' button,'"
            " + arguments[0] + ' a.acao')).filter(b => b.getClientRects().length > 0)"
            ".map(b => b.textContent)", selector)

    def in_status_order(self, rows):
        ranks = [RANK[status] for _, status in rows]
        return ranks == sorted(ranks)
