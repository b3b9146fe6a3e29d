// Which POSTs count as coming from the board's own page: the Origin must
// be the board's own, all of it, not a name or port that begins like it.
#include <gtest/gtest.h>

#include "site/own_origin.h"

namespace {

using intercom::board::Request;
namespace http = boost::beast::http;

TEST(OwnOrigin, OnlyTheWholeOriginIsTheBoards) {
  struct Case {
    const char* origin;
    const char* host;
    bool tls;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
      {"HTTP://LOCALHOST:8080", "localhost:8080", false, true},
      {"https://[::1]", "[::1]:443", true, true},
      {"http://127.0.0.1:80", "127.0.0.1", false, true},
      // Begins with the board's own origin, and is another.
      {"http://127.0.0.1:80800", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080@evil.example", "127.0.0.1:8080", false, false},
      // Ends like it, or is a part of it.
      {"http://evil.127.0.0.1:8080", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:808", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1", "127.0.0.1:8080", false, false},
      // The other scheme, or none said.
      {"https://127.0.0.1:8080", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8443", "127.0.0.1:8443", true, false},
      {"null", "127.0.0.1:8080", false, false},
      {"", "127.0.0.1:8080", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " for " + c.host);
    Request request(http::verb::post, "/api/musters", 11);
    request.set(http::field::host, c.host);
    request.set(http::field::origin, c.origin);
    EXPECT_EQ(intercom::board::fromOwnOrigin(request, c.tls, false), c.own);
    // Without logins, the same on a loopback Host.
    EXPECT_EQ(intercom::board::fromOwnOrigin(request, c.tls, true), c.own);
  }
}

}  // namespace
