// The board behind a reverse proxy, against its request handling in this
// process: without logins it answers only its own names (a page whose name
// is made to point at 127.0.0.1 cannot read the room); with --public-origin
// a login from the public https page gets a __Host- Secure cookie, under
// the public path too; a trusted proxy's X-Forwarded-Proto and -Host say
// the same, anyone else's are ignored; event streams tell the proxy not to
// buffer them.
#include <gtest/gtest.h>

#include "board_support.h"
#include "in_process_board.h"

using intercom::board::BoardSettings;
using intercom::board::parsePublicOrigin;

namespace {

// No API of the test's: the board's own paths and 404 for the rest.
intercom::board::ApiHandler noApi() { return nullptr; }

// The head of an answer to GET target, which may be a stream that never
// ends: up to its blank line.
std::string answerHead(int port, const std::string& target,
                       const std::string& host) {
  HttpConnection connection(port);
  EXPECT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\nHost: " + host +
                              "\r\nAccept-Encoding: gzip\r\n\r\n"));
  std::string head;
  EXPECT_TRUE(connection.waitFor("\r\n\r\n", 10, head)) << head;
  return head;
}

int statusOf(const std::string& head) {
  return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
}

TEST(BoardProxy, WithoutLoginsOnlyItsOwnNamesAreAnswered) {
  BoardSettings settings;
  settings.publicOrigin = parsePublicOrigin("https://board.example/intercom/");
  InProcessBoard board("", noApi(), settings);
  ASSERT_NE(board.port(), 0);
  const std::string port = ":" + std::to_string(board.port());
  // What each path answers to the board's own names: the room and the
  // report have nothing to show here (no poll ran, no muster), the stream
  // opens.
  struct Path {
    const char* target;
    int own;
  } paths[] = {{"/api/room", 503},
               {"/api/musters/1/report.csv", 404},
               {"/api/events", 200},
               {"/intercom/api/events", 200},
               {"/", 200}};
  struct Host {
    std::string host;
    bool own;
  } hosts[] = {{"evil.example" + port, false},
               {"127.0.0.1.evil.example" + port, false},
               {"localhost.evil.example" + port, false},
               {"127.0.0.1" + port, true},
               {"localhost" + port, true},
               {"[::1]" + port, true},
               {"board.example", true}};
  for (const Path& path : paths)
    for (const Host& host : hosts) {
      SCOPED_TRACE(std::string(path.target) + " for " + host.host);
      const std::string head = answerHead(board.port(), path.target, host.host);
      EXPECT_EQ(statusOf(head), host.own ? path.own : 421) << head;
      if (!host.own) EXPECT_EQ(head.find("text/event-stream"), std::string::npos);
    }
}

TEST(BoardProxy, AStreamIsNeitherBufferedNorTransformedByTheProxy) {
  InProcessBoard board("", noApi());
  ASSERT_NE(board.port(), 0);
  const std::string head = answerHead(
      board.port(), "/api/events", "127.0.0.1:" + std::to_string(board.port()));
  ASSERT_EQ(statusOf(head), 200) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store, no-transform\r\n"),
            std::string::npos)
      << head;
}

class BoardBehindProxy : public ::testing::Test {
 protected:
  BoardBehindProxy() { addUserWithBoard(users_.path(), "bia", "marshal pw", "marshal"); }

  void start(BoardSettings settings) {
    board_ = std::make_unique<InProcessBoard>(users_.path(), noApi(),
                                              std::move(settings));
    ASSERT_NE(board_->port(), 0);
  }
  HttpResponse login(const std::string& target, const Headers& headers,
                     const char* source = nullptr) {
    Headers all{{"Content-Type", "application/x-www-form-urlencoded"}};
    all.insert(all.end(), headers.begin(), headers.end());
    return httpRequest(board_->port(), "POST", target, all,
                       loginForm("bia", "marshal pw"), source);
  }
  int port() const { return board_->port(); }

  TempFile users_;
  std::unique_ptr<InProcessBoard> board_;
};

TEST_F(BoardBehindProxy, ThePublicHttpsOriginLogsInWithAHostOnlySecureCookie) {
  BoardSettings settings;
  settings.publicOrigin = parsePublicOrigin("https://board.example/intercom/");
  start(settings);
  const Headers proxied{{"Host", "board.example"},
                        {"Origin", "https://board.example"}};
  // nginx may pass the path on with the prefix or without it.
  for (const char* target : {"/intercom/login", "/login"}) {
    SCOPED_TRACE(target);
    const HttpResponse answer = login(target, proxied);
    ASSERT_EQ(answer.status, 303) << answer.body;
    // Relative: under the public path, back to the board's page.
    EXPECT_EQ(answer.header("location"), "./");
    const SetCookie cookie = parseSetCookie(answer.header("set-cookie"));
    EXPECT_EQ(cookie.name, "__Host-intercom-session");
    EXPECT_TRUE(cookie.has("secure"));
    EXPECT_EQ(cookie.attributes.at("path"), "/");
    EXPECT_FALSE(cookie.has("domain"));
    EXPECT_EQ(answer.header("strict-transport-security"), "max-age=31536000");
    const HttpResponse session = httpRequest(
        port(), "GET", "/intercom/api/session",
        {{"Host", "board.example"},
         {"Cookie", cookie.name + "=" + cookie.value}});
    EXPECT_EQ(session.status, 200);
    EXPECT_NE(session.body.find("\"user\":\"bia\""), std::string::npos);
  }
  // The page without a session goes to the form beside it.
  const HttpResponse page =
      httpRequest(port(), "GET", "/intercom/", {{"Host", "board.example"}});
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("location"), "login");
  for (const char* origin :
       {"http://board.example", "https://board.example:8443",
        "https://board.example.evil.example", "https://evil.example"}) {
    SCOPED_TRACE(origin);
    const HttpResponse refused =
        login("/intercom/login", {{"Host", "board.example"}, {"Origin", origin}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("set-cookie"), "");
  }
}

TEST_F(BoardBehindProxy, OnlyATrustedProxySaysTheBrowsersOrigin) {
  BoardSettings settings;
  settings.trustedProxies = {boost::asio::ip::make_address("127.0.0.1")};
  start(settings);
  const Headers forwarded{{"Host", "127.0.0.1:" + std::to_string(port())},
                          {"X-Forwarded-Proto", "https"},
                          {"X-Forwarded-Host", "board.example:8443"},
                          {"Origin", "https://board.example:8443"}};
  const HttpResponse trusted = login("/login", forwarded);
  ASSERT_EQ(trusted.status, 303) << trusted.body;
  const SetCookie cookie = parseSetCookie(trusted.header("set-cookie"));
  EXPECT_EQ(cookie.name, "__Host-intercom-session");
  EXPECT_TRUE(cookie.has("secure"));
  EXPECT_EQ(trusted.header("strict-transport-security"), "max-age=31536000");

  // The same headers from another peer say nothing: its Origin is not the
  // board's, and its own origin gets a cookie for http.
  const HttpResponse untrusted = login("/login", forwarded, "127.0.0.2");
  EXPECT_EQ(untrusted.status, 403);
  EXPECT_EQ(untrusted.header("set-cookie"), "");
  const HttpResponse direct = login(
      "/login",
      {{"X-Forwarded-Proto", "https"},
       {"Origin", "http://127.0.0.1:" + std::to_string(port())}},
      "127.0.0.2");
  ASSERT_EQ(direct.status, 303) << direct.body;
  const SetCookie plain = parseSetCookie(direct.header("set-cookie"));
  EXPECT_EQ(plain.name, "intercom-session");
  EXPECT_FALSE(plain.has("secure"));
  EXPECT_EQ(direct.header("strict-transport-security"), "");
}

}  // namespace
