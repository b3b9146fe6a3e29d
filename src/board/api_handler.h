// What answers the API paths the board does not answer itself (the musters).
// Board calls it after the caller got in, and for a POST only after the
// Origin, CSRF and role checks passed. True: the handler took the request and
// calls `done` exactly once, on the I/O thread. False: not its path (404).
#pragma once

#include <functional>
#include <string>

#include "caller.h"
#include "reply.h"

using ApiHandler = std::function<bool(
    http::verb method, const std::string& path, const std::string& query,
    std::string body, const Caller& caller, ReplyDone done)>;
