// The board's own origin behind a reverse proxy: the --public-origin URL as
// parsed, which Origin a write may come from, when the browser sees https,
// which Host names are the board's, and the path prefix a proxy passes on.
#include <gtest/gtest.h>

#include "site/own_origin.h"

using intercom::board::OwnOrigin;
using intercom::board::parsePublicOrigin;
using intercom::board::PublicOrigin;
using intercom::board::Request;

namespace {

namespace http = boost::beast::http;

using Fields = std::vector<std::pair<const char*, std::string>>;

Request request(const Fields& fields) {
  Request out{http::verb::post, "/api/musters", 11};
  for (const auto& [name, value] : fields) out.insert(name, value);
  return out;
}

TEST(PublicOrigin, ParsedToSchemeHostAndPrefix) {
  struct Case {
    const char* url;
    bool ok;
    const char *scheme, *host, *prefix;
  } cases[] = {
      {"https://board.example.com", true, "https", "board.example.com", "/"},
      {"https://Board.Example.COM/", true, "https", "board.example.com", "/"},
      {"HTTPS://board.example:443/", true, "https", "board.example", "/"},
      {"http://board.example:80", true, "http", "board.example", "/"},
      {"https://board.example:80", true, "https", "board.example:80", "/"},
      {"https://127.0.0.1:8443/intercom", true, "https", "127.0.0.1:8443",
       "/intercom/"},
      {"https://site.example/a/intercom/", true, "https", "site.example",
       "/a/intercom/"},
      {"https://[::1]:8443/x/", true, "https", "[::1]:8443", "/x/"},
      {"ftp://board.example/", false, "", "", ""},
      {"board.example", false, "", "", ""},
      {"https://", false, "", "", ""},
      {"https:///intercom/", false, "", "", ""},
      {"https://user@board.example/", false, "", "", ""},
      {"https://board.example/?x=1", false, "", "", ""},
      {"https://board.example/#x", false, "", "", ""},
      {"https://board.example:0/", false, "", "", ""},
      {"https://board.example:65536/", false, "", "", ""},
      {"https://board.example:/", false, "", "", ""},
      {"https://board.example:8x/", false, "", "", ""},
      {"https://board example/", false, "", "", ""},
      {"https://[::g]/", false, "", "", ""},
      {"https://board.example//intercom/", false, "", "", ""},
      {"https://board.example/a/../b/", false, "", "", ""},
      {"https://board.example/a/.", false, "", "", ""},
      {"https://board.example/a b/", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<PublicOrigin> parsed = parsePublicOrigin(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!parsed) continue;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->prefix, c.prefix);
  }
}

// Which Origin of a write is the board's own page: the public origin's, else
// the one a trusted proxy forwarded (what reaches OwnOrigin of another
// peer's X-Forwarded-* has been dropped by then), and the board's own
// scheme and Host but for the public name; exactly, never by a prefix.
TEST(OwnOrigin, AWriteComesFromThePublicOrTheForwardedOrTheDirectOrigin) {
  const OwnOrigin plain(false, std::nullopt, "127.0.0.1");
  const OwnOrigin tls(true, std::nullopt, "127.0.0.1");
  const OwnOrigin proxied(false, parsePublicOrigin("https://board.example/x/"),
                          "127.0.0.1");
  const Fields direct{{"Host", "127.0.0.1:8080"}};
  const Fields viaProxy{{"Host", "board.example"}};
  const Fields forwarded{{"Host", "127.0.0.1:8080"},
                         {"X-Forwarded-Proto", "https"},
                         {"X-Forwarded-Host", "site.example:8443"}};
  const Fields forwardedProtoOnly{{"Host", "site.example"},
                                  {"X-Forwarded-Proto", "https, http"}};
  struct Case {
    const char* what;
    const OwnOrigin& board;
    Fields fields;
    const char* origin;  // null: none sent
    bool own;
  } cases[] = {
      {"the direct page", plain, direct, "http://127.0.0.1:8080", true},
      {"the direct page in capitals", plain, direct, "HTTP://127.0.0.1:8080",
       true},
      {"the direct page over TLS", tls, direct, "https://127.0.0.1:8080", true},
      {"http to a TLS board", tls, direct, "http://127.0.0.1:8080", false},
      {"a longer port", plain, direct, "http://127.0.0.1:80800", false},
      {"a longer name", plain, direct, "http://127.0.0.1:8080.evil.example",
       false},
      {"a script", plain, direct, nullptr, true},
      {"null", plain, direct, "null", false},
      {"the public origin", proxied, viaProxy, "https://board.example", true},
      {"the public origin with its port", proxied, viaProxy,
       "https://board.example:443", true},
      {"the public name over http", proxied, viaProxy, "http://board.example",
       false},
      {"the public name, another port", proxied, viaProxy,
       "https://board.example:8443", false},
      {"a public origin that is a prefix", proxied, viaProxy,
       "https://board.example.evil.example", false},
      {"the public name, as the proxy forwards it over http", proxied,
       Fields{{"Host", "board.example"}, {"X-Forwarded-Proto", "http"}},
       "http://board.example", false},
      {"the board's own address beside the public origin", proxied, direct,
       "http://127.0.0.1:8080", true},
      {"without --public-origin, the proxy's https", plain, viaProxy,
       "https://board.example", false},
      {"forwarded proto and host", plain, forwarded,
       "https://site.example:8443", true},
      {"forwarded, the direct page still", plain, forwarded,
       "http://127.0.0.1:8080", true},
      {"forwarded, another host", plain, forwarded, "https://site.example",
       false},
      {"forwarded proto, the Host", plain, forwardedProtoOnly,
       "https://site.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fields fields = c.fields;
    if (c.origin) fields.emplace_back("Origin", c.origin);
    EXPECT_EQ(c.board.fromOwnPage(request(fields)), c.own);
  }
}

// The Origin must be the board's own, all of it: not a name or port that
// begins like it, ends like it or is a part of it.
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
    const OwnOrigin board(c.tls, std::nullopt, "127.0.0.1");
    EXPECT_EQ(board.fromOwnPage(request({{"Host", c.host}, {"Origin", c.origin}})),
              c.own);
  }
}

TEST(OwnOrigin, SecureWhenTheBrowserSeesHttps) {
  const OwnOrigin plain(false, std::nullopt, "127.0.0.1");
  EXPECT_FALSE(plain.secure(request({{"Host", "127.0.0.1:8080"}})));
  EXPECT_TRUE(plain.secure(request({{"X-Forwarded-Proto", "HTTPS"}})));
  EXPECT_TRUE(plain.secure(request({{"X-Forwarded-Proto", "https, http"}})));
  EXPECT_FALSE(plain.secure(request({{"X-Forwarded-Proto", "http"}})));
  EXPECT_TRUE(OwnOrigin(true, std::nullopt, "127.0.0.1").secure(request({})));
  EXPECT_TRUE(OwnOrigin(false, parsePublicOrigin("https://b.example"),
                        "127.0.0.1")
                  .secure(request({})));
  // The public origin, when there is one, is what the browser sees.
  EXPECT_FALSE(OwnOrigin(false, parsePublicOrigin("http://b.example"),
                         "127.0.0.1")
                   .secure(request({{"X-Forwarded-Proto", "https"}})));
}

// The names a board without logins answers to: this machine's, the address
// it listens on and the public origin's host; the port does not matter.
TEST(OwnOrigin, OwnHostNames) {
  const OwnOrigin board(false, parsePublicOrigin("https://Board.Example/x/"),
                        "127.0.0.2");
  struct Case {
    const char* host;  // null: no Host
    bool own;
  } cases[] = {
      {"127.0.0.1:8080", true},       {"127.9.9.9", true},
      {"localhost:8080", true},       {"LOCALHOST", true},
      {"[::1]:8080", true},           {"[::ffff:127.0.0.1]:1", true},
      {"board.example", true},        {"board.example:8443", true},
      {nullptr, true},                {"evil.example:8080", false},
      {"localhost.evil.example", false}, {"board.example.evil", false},
      {"192.0.2.1:8080", false},      {"[2001:db8::1]:8080", false},
      {"127.0.0.1.evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    EXPECT_EQ(board.ownHost(c.host ? request({{"Host", c.host}}) : request({})),
              c.own);
  }
  // The listening address is one of them, loopback or not.
  EXPECT_TRUE(OwnOrigin(false, std::nullopt, "192.0.2.1")
                  .ownHost(request({{"Host", "192.0.2.1:8443"}})));
}

// A proxy may pass the path on with the prefix or without it.
TEST(OwnOrigin, RoutesWithOrWithoutThePrefix) {
  const OwnOrigin under(false, parsePublicOrigin("https://b.example/intercom/"),
                        "127.0.0.1");
  const OwnOrigin root(false, parsePublicOrigin("https://b.example/"),
                       "127.0.0.1");
  EXPECT_EQ(under.routed("/intercom/"), "/");
  EXPECT_EQ(under.routed("/intercom/api/room"), "/api/room");
  EXPECT_EQ(under.routed("/api/room"), "/api/room");
  EXPECT_EQ(under.routed("/intercomx/api/room"), "/intercomx/api/room");
  EXPECT_EQ(under.routed("/intercom"), "/intercom");
  EXPECT_EQ(root.routed("/api/room"), "/api/room");
  EXPECT_EQ(OwnOrigin(false, std::nullopt, "127.0.0.1").routed("/x/"), "/x/");
}

}  // namespace
