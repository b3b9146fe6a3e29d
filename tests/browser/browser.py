"""Headless Chromium, driven through chromedriver."""

import base64
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import urllib.request

from selenium import webdriver
from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
from selenium.webdriver.common.print_page_options import PrintOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

from processes import WAIT_SECONDS, free_port, start_group, stop_group, wait_for, watchdog

CHROMIUM = os.environ.get("INTERCOM_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("INTERCOM_CHROMEDRIVER", "/usr/bin/chromedriver")

# The browser's clock is a fixed zone with an offset and no daylight saving,
# so that a time shown in local time is told apart from one shown in UTC.
BROWSER_TZ = "America/Sao_Paulo"

# Every WebDriver command gets an answer within this, or fails: a driver or
# browser that hangs must not hold the test until ctest's time limit.
RemoteConnection.set_timeout(60)


def pdf_text(pdf):
    """A PDF's text (pdftotext) and its number of pages (pdfinfo)."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(pdf)
        f.flush()
        text = subprocess.run(["pdftotext", "-enc", "UTF-8", f.name, "-"], capture_output=True,
                              check=True, timeout=60).stdout.decode()
        info = subprocess.run(["pdfinfo", f.name], capture_output=True, check=True,
                              timeout=60).stdout.decode()
    pages = int([l for l in info.splitlines() if l.startswith("Pages:")][0].split()[1])
    return text, pages


class Browser:
    """Headless Chromium through a chromedriver of our own process group,
    with a fresh profile; the network beyond loopback is closed, and the
    flags keep it from trying. With network_log, every request and answer
    the browser sees is kept (network_events). With trust_spki, the base64
    SHA-256 of a certificate's public key, that one certificate passes for
    valid (a test's own, self-signed), and no other."""

    def __init__(self, width=1280, height=900, network_log=False, trust_spki=None):
        self.events = []
        self.profile = tempfile.mkdtemp(prefix="intercom-chromium-")
        watchdog().tell("folder", self.profile)
        port = free_port()
        env = dict(os.environ, TZ=BROWSER_TZ, LANG="pt_BR.UTF-8")
        self.driver_process = start_group(
            [CHROMEDRIVER, "--port=%d" % port, "--allowed-ips=127.0.0.1"], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.driver = None
        try:
            wait_for("chromedriver", lambda: urllib.request.urlopen(
                "http://127.0.0.1:%d/status" % port, timeout=2).status == 200)
            options = webdriver.ChromeOptions()
            options.binary_location = CHROMIUM
            for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--user-data-dir=" + self.profile,
                         "--window-size=%d,%d" % (width, height)):
                options.add_argument(flag)
            if trust_spki:
                options.add_argument("--ignore-certificate-errors-spki-list=" + trust_spki)
            logs = {"browser": "ALL"}
            if network_log:
                logs["performance"] = "ALL"
                options.set_capability("goog:perfLoggingPrefs", {"enableNetwork": True,
                                                                 "enablePage": False})
            options.set_capability("goog:loggingPrefs", logs)
            # Chromium's own connection: it also carries DevTools commands.
            self.driver = webdriver.Remote(
                ChromiumRemoteConnection("http://127.0.0.1:%d" % port, vendor_prefix="goog",
                                         browser_name="chrome"),
                options=options)
            # Headless Chromium keeps a window no narrower than 500 pixels
            # from the command line; a phone's width needs asking for.
            self.driver.set_window_size(width, height)
            self.driver.set_page_load_timeout(WAIT_SECONDS)
            self.driver.set_script_timeout(WAIT_SECONDS)
        except BaseException:
            self.close()
            raise

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def cdp(self, command, **params):
        """A Chrome DevTools Protocol command, e.g. to make the network fail."""
        return self.driver.execute("executeCdpCommand", {"cmd": command, "params": params})["value"]

    def texts(self, selector):
        return self.js("return Array.from(document.querySelectorAll(arguments[0]), e => e.textContent)",
                       selector)

    def room_names(self):
        return self.texts("#lista-sala td.nome")

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && !e.hidden && e.getClientRects().length > 0;", element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def pdf(self):
        options = PrintOptions()
        options.page_width = 21.0
        options.page_height = 29.7
        return base64.b64decode(self.driver.print_page(options))

    def console_log(self):
        return self.driver.get_log("browser")

    def network_events(self, method):
        """The DevTools Network events of that method (e.g.
        "Network.responseReceivedExtraInfo") so far, as their params."""
        # Reading the log empties it: what was read is kept here.
        for entry in self.driver.get_log("performance"):
            self.events.append(json.loads(entry["message"])["message"])
        return [e["params"] for e in self.events if e.get("method") == method]

    def forget_network(self):
        """From now on network_events sees only what comes next."""
        self.network_events(None)
        self.events.clear()

    def close(self):
        try:
            if self.driver is not None:
                with contextlib.suppress(Exception):
                    self.driver.quit()
        finally:
            stop_group(self.driver_process)
            shutil.rmtree(self.profile, ignore_errors=True)
            watchdog().tell("-folder", self.profile)
