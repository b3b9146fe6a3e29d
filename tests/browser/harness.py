"""What the board's browser tests run: a database of the test's own, the real
console, the real intercom-board and headless Chromium through chromedriver.

Everything started here is stopped by the test that started it, failing or
not, and by a watchdog when the test process itself is killed (ctest's time
limit), so that no browser, board or server outlives it.
"""

from board import BOARD, Board
from browser import BROWSER_TZ, Browser, pdf_text
from database import PrivateServer, Sql, console, db_env, enter, leave, test_database
from processes import (LIVE_SECONDS, WAIT_SECONDS, free_port, start_group, stop_group,
                       wait_for, watchdog)

__all__ = ["BOARD", "Board", "BROWSER_TZ", "Browser", "pdf_text", "PrivateServer", "Sql", "console", "db_env",
           "enter", "leave", "test_database", "LIVE_SECONDS", "WAIT_SECONDS", "free_port",
           "start_group", "stop_group", "wait_for", "watchdog"]
