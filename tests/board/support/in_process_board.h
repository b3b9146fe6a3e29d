// The board's request handling in a test's own process, for what only a
// test can plug in (an API handler of its own). Apart from board_support.h:
// the board's headers and the tests' support share names.
#pragma once

#include <future>
#include <string>
#include <thread>

#include "http/api_handler.h"
#include "site/board.h"

// The board's request handling in this process, without a database: its
// own thread runs the I/O as intercom-board's does, with the users file
// (none: no login), an API handler of the test's and the board's settings. The board and all it
// owns live and die on that thread. Its data paths answer 503 (nothing was
// ever read), and so does a past room (?at=): it has no history reader.
class InProcessBoard {
 public:
  InProcessBoard(std::string usersFile, intercom::board::ApiHandler api,
                 intercom::board::BoardSettings settings = {});
  ~InProcessBoard();
  InProcessBoard(const InProcessBoard&) = delete;
  InProcessBoard& operator=(const InProcessBoard&) = delete;
  int port() const { return port_; }

 private:
  std::thread thread_;
  std::promise<void> stop_;
  int port_ = 0;
};
