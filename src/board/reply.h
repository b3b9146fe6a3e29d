// What the board answers a request with, and how an answer is handed back
// (on the I/O thread, exactly once).
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http = boost::beast::http;

struct Reply {
  http::status status = http::status::ok;
  const char* type = "application/json";
  std::shared_ptr<const void> keep;  // owns what `body` points into
  std::string_view body;
  bool data = true;     // Cache-Control: no-store
  bool stream = false;  // becomes an event stream
  bool askLogin = false;
  bool close = false;  // close the connection after it
  const char* allow = "GET";  // the methods a 405 names
  std::string attachment;     // a file name: the body downloads as that file
  std::chrono::seconds retryAfter{0};
  std::chrono::milliseconds delay{0};  // answer only after this
};

using ReplyDone = std::function<void(Reply)>;
