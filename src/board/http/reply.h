// One answer of the board, as whatever made it hands it to the connection
// that writes it.
#pragma once

// Before Beast: Boost 1.81's string_view writes to an ostream it does not
// include.
#include <ostream>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace intercom::board {

namespace http = boost::beast::http;

struct Reply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  const char* type = "application/json";
  std::shared_ptr<const void> keep;  // owns what `body` points into
  std::string_view body;
  bool data = true;     // Cache-Control: no-store
  bool stream = false;  // becomes an event stream
  bool askLogin = false;
  bool close = false;  // close the connection after it
  bool https = false;  // the browser sees the board over https: HSTS
  std::chrono::seconds retryAfter{0};
  std::chrono::milliseconds delay{0};  // answer only after this
  std::string allow = "GET, POST";     // the Allow of a 405
  std::string location;                // the Location of a redirect
  std::string cookie;                  // a Set-Cookie value
  std::string attachment;  // a file name: the body downloads as that file
};

// Takes a reply; runs on the I/O thread, once per request.
using Done = std::function<void(Reply)>;

// The board's replies, made in one place each.
// A body of its own.
Reply textReply(http::status status, std::string body,
                const char* type = "application/json");
// A JSON document that others share (a snapshot's, a muster's): kept, not
// copied, until its bytes are written.
Reply sharedReply(http::status status,
                  std::shared_ptr<const std::string> document);
// {"error": why}, and the muster's "id" when it names one.
Reply jsonError(http::status status, std::string_view why,
                std::optional<long long> id = std::nullopt);
// 405 with its Allow.
Reply notAllowed(std::string allow);
// 303 to `to`.
Reply redirect(std::string to);

}  // namespace intercom::board
