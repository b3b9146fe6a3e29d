// What the board asks about any path it does not answer itself: the musters'
// API plugs in here. The board has already let the caller in; for a POST it
// has also checked the Origin, the CSRF token and that the role may write.
// True: the handler took the request and calls `done` exactly once, on the
// I/O thread. False: not its path (the board answers 404).
#pragma once

#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "common/caller.h"
#include "http/reply.h"

namespace intercom::board {

using ApiHandler =
    std::function<bool(boost::beast::http::verb method, const std::string& path,
                       const std::string& query, std::string body,
                       const Caller& caller, Done done)>;

// The API's writes that the database has not taken yet: how many, how long
// the database has refused them (0 while it takes them), and whether that
// is past the bound after which the board is not healthy.
struct ApiBacklog {
  size_t writes = 0;
  double failingSeconds = 0;
  bool stuck = false;
};

}  // namespace intercom::board
