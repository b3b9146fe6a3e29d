// Writes from the web, against the board's request handling in this process
// with an API handler of the test's standing in for the musters: a POST
// reaches the handler only from the board's own origin, with the session's
// CSRF token when a cookie carries it, and from a marshal; bodies are
// bounded; without --users everyone is the marshal "local".
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "board_support.h"
#include "in_process_board.h"

using intercom::board::ApiHandler;
using intercom::board::Caller;
using intercom::board::Done;
using intercom::board::Role;
using intercom::board::textReply;

namespace {

using Json = nlohmann::json;
namespace http = boost::beast::http;

// What reached the handler.
struct Seen {
  http::verb method;
  std::string path, query, body;
  Caller caller;
};

// Takes the paths under /api/test/ and answers 201 with what it was given;
// leaves every other path to the board.
class Recorder {
 public:
  ApiHandler handler() {
    return [this](http::verb method, const std::string& path,
                  const std::string& query, std::string body,
                  const Caller& caller, Done done) {
      if (path.rfind("/api/test/", 0) != 0) return false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({method, path, query, body, caller});
      }
      done(
          textReply(http::status::created, Json{{"user", caller.user}}.dump()));
      return true;
    };
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t count() { return seen().size(); }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class BoardWrites : public ::testing::Test {
 protected:
  BoardWrites() {
    addUserWithBoard(users_.path(), "ana", "viewer pw");
    addUserWithBoard(users_.path(), "bia", "marshal pw", "marshal");
  }
  void SetUp() override {
    board_ =
        std::make_unique<InProcessBoard>(users_.path(), recorder_.handler());
    ASSERT_NE(port(), 0);
  }
  int port() const { return board_->port(); }
  std::string own() const {
    return "http://127.0.0.1:" + std::to_string(port());
  }
  HttpResponse post(const Headers& headers, const std::string& body = "{}",
                    const std::string& target = "/api/test/write",
                    const char* source = nullptr) {
    return httpRequest(port(), "POST", target, headers, body, source);
  }

  TempFile users_;
  Recorder recorder_;  // outlives the board that calls it
  std::unique_ptr<InProcessBoard> board_;
  const std::string bia_ = basicAuth("bia", "marshal pw");
  const std::string ana_ = basicAuth("ana", "viewer pw");
};

TEST_F(BoardWrites, OnlyTheBoardsOwnOriginMayPost) {
  const LoginSession session = logIn(port(), "bia", "marshal pw");
  ASSERT_FALSE(session.csrf.empty());
  const Headers basic{{"Authorization", bia_}};
  const Headers cookie{{"Cookie", session.cookie},
                       {"X-CSRF-Token", session.csrf}};
  struct Case {
    const char* what;
    Headers origin;
    int status;
  } cases[] = {
      {"the board's own page", {{"Origin", own()}}, 201},
      {"no Origin (a script)", {}, 201},
      {"the board's page, said by Sec-Fetch-Site",
       {{"Sec-Fetch-Site", "same-origin"}},
       201},
      {"Origin: null", {{"Origin", "null"}}, 403},
      {"another loopback port",
       {{"Origin", "http://127.0.0.1:" + std::to_string(port() + 1)}},
       403},
      {"another name for this machine",
       {{"Origin", "http://localhost:" + std::to_string(port())}},
       403},
      {"the same address over TLS",
       {{"Origin", "https://127.0.0.1:" + std::to_string(port())}},
       403},
      {"another site", {{"Origin", "https://example.org"}}, 403},
      {"no Origin, but another site by Sec-Fetch-Site",
       {{"Sec-Fetch-Site", "same-site"}},
       403},
      {"the board's own, asked for by another Host",
       {{"Origin", own()}, {"Host", "example.org"}},
       403},
  };
  for (const auto& [how, credentials] :
       {std::pair{"basic", basic}, std::pair{"session", cookie}})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(how) + ": " + c.what);
      Headers headers = credentials;
      headers.insert(headers.end(), c.origin.begin(), c.origin.end());
      const size_t before = recorder_.count();
      EXPECT_EQ(post(headers).status, c.status);
      EXPECT_EQ(recorder_.count(), before + (c.status == 201 ? 1 : 0));
    }

  // The login and the logout are refused from elsewhere too: no session is
  // made, none is ended.
  for (const char* origin : {"null", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(origin);
    const HttpResponse login =
        httpRequest(port(), "POST", "/login",
                    {{"Origin", origin},
                     {"Content-Type", "application/x-www-form-urlencoded"}},
                    loginForm("bia", "marshal pw"));
    EXPECT_EQ(login.status, 403);
    EXPECT_EQ(login.header("set-cookie"), "");
    Headers logout = cookie;
    logout.push_back({"Origin", origin});
    EXPECT_EQ(httpRequest(port(), "POST", "/logout", logout).status, 403);
  }
  EXPECT_EQ(post(cookie).status, 201) << "the session was ended from elsewhere";
}

TEST_F(BoardWrites, ACookiesWriteCarriesItsSessionsToken) {
  const LoginSession mine = logIn(port(), "bia", "marshal pw");
  const LoginSession other = logIn(port(), "bia", "marshal pw");
  ASSERT_FALSE(mine.csrf.empty());
  std::string flipped = mine.csrf;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::optional<std::string> token;
    int status;
  } cases[] = {
      {"no token", std::nullopt, 403},
      {"an empty token", "", 403},
      {"one character off", flipped, 403},
      {"a prefix of it", mine.csrf.substr(0, 20), 403},
      {"another session's", other.csrf, 403},
      {"the session's own", mine.csrf, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers{{"Cookie", mine.cookie}, {"Origin", own()}};
    if (c.token) headers.push_back({"X-CSRF-Token", *c.token});
    const size_t before = recorder_.count();
    EXPECT_EQ(post(headers).status, c.status);
    EXPECT_EQ(recorder_.count(), before + (c.status == 201 ? 1 : 0));
  }
  // Reads need no token.
  EXPECT_EQ(
      httpRequest(port(), "GET", "/api/test/read", {{"Cookie", mine.cookie}})
          .status,
      201);
}

TEST_F(BoardWrites, ViewersReadButNeverWrite) {
  const LoginSession viewer = logIn(port(), "ana", "viewer pw");
  const LoginSession marshal = logIn(port(), "bia", "marshal pw");
  struct Case {
    const char* what;
    Headers headers;
    bool marshal;
  } cases[] = {
      {"viewer, basic", {{"Authorization", ana_}}, false},
      {"viewer, session",
       {{"Cookie", viewer.cookie}, {"X-CSRF-Token", viewer.csrf}},
       false},
      {"marshal, basic", {{"Authorization", bia_}}, true},
      {"marshal, session",
       {{"Cookie", marshal.cookie}, {"X-CSRF-Token", marshal.csrf}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = recorder_.count();
    const HttpResponse write = post(c.headers, "{\"kind\":\"drill\"}",
                                    "/api/test/musters?x=1", "127.0.0.2");
    EXPECT_EQ(write.status, c.marshal ? 201 : 403) << write.body;
    // Refused before the handler, whatever the path: even one it would not
    // take.
    EXPECT_EQ(post(c.headers, "{}", "/api/nothing").status,
              c.marshal ? 404 : 403);
    const HttpResponse read =
        httpRequest(port(), "GET", "/api/test/current", c.headers);
    EXPECT_EQ(read.status, 201);
    const std::vector<Seen> seen = recorder_.seen();
    ASSERT_EQ(seen.size(), before + (c.marshal ? 2 : 1));
    if (c.marshal) {
      const Seen& w = seen[before];
      EXPECT_EQ(w.method, http::verb::post);
      EXPECT_EQ(w.path, "/api/test/musters");
      EXPECT_EQ(w.query, "x=1");
      EXPECT_EQ(w.body, "{\"kind\":\"drill\"}");
      EXPECT_EQ(w.caller.user, "bia");
      EXPECT_EQ(w.caller.role, Role::marshal);
      EXPECT_EQ(w.caller.address, "127.0.0.2");
    }
    const Seen& r = seen.back();
    EXPECT_EQ(r.method, http::verb::get);
    EXPECT_EQ(r.caller.user, c.marshal ? "bia" : "ana");
    EXPECT_EQ(r.caller.role, c.marshal ? Role::marshal : Role::viewer);
    EXPECT_EQ(r.caller.address, "127.0.0.1");
  }
}

TEST_F(BoardWrites, NoCredentialsGetNothingAndOtherMethodsAre405) {
  // A write without credentials is not asked to log in from a page.
  EXPECT_EQ(post({{"Origin", own()}}).status, 401);
  const HttpResponse read = httpGet(port(), "/api/test/current");
  EXPECT_EQ(read.status, 401);
  EXPECT_EQ(read.header("www-authenticate").rfind("Basic realm=", 0), 0u);
  EXPECT_EQ(recorder_.count(), 0u);

  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"PUT", "/api/test/write", "GET, POST"},
      {"DELETE", "/api/room", "GET, POST"},
      {"HEAD", "/", "GET, POST"},
      {"POST", "/api/room", "GET"},
      {"POST", "/api/session", "GET"},
      {"POST", "/board.js", "GET"},
      {"POST", "/healthz", "GET"},
      {"GET", "/logout", "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpResponse answer =
        httpRequest(port(), c.method, c.target, {{"Authorization", bia_}}, "");
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.header("allow"), c.allow);
  }
  EXPECT_EQ(recorder_.count(), 0u);
}

TEST_F(BoardWrites, BodiesUpTo16KiBReachTheHandlerWhole) {
  const Headers basic{{"Authorization", bia_}};
  std::string body(16 * 1024, 'x');
  body.front() = '"';
  body.back() = '"';
  EXPECT_EQ(post(basic, body).status, 201);
  ASSERT_EQ(recorder_.count(), 1u);
  EXPECT_EQ(recorder_.seen().back().body, body);

  // One byte more is refused before anything reads it, and the connection
  // closes.
  HttpConnection over(port());
  over.send(
      "POST /api/test/write HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: " +
      bia_ + "\r\nContent-Length: 16385\r\n\r\n");
  const HttpResponse refused = over.receive();
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(over.closedWithin(5));
  EXPECT_EQ(recorder_.count(), 1u);
}

TEST(BoardWritesWithoutUsers, EveryoneIsTheMarshalLocalOnThisMachineOnly) {
  Recorder recorder;
  InProcessBoard board("", recorder.handler());
  ASSERT_NE(board.port(), 0);
  const std::string port = std::to_string(board.port());
  const HttpResponse session = httpGet(board.port(), "/api/session");
  EXPECT_EQ(Json::parse(session.body, nullptr, false),
            Json::parse(R"({"user":"local","role":"marshal","csrf":null})"));
  // "/" is the page at once: there is no one to log in as.
  EXPECT_EQ(httpGet(board.port(), "/").status, 200);
  const HttpResponse login =
      httpRequest(board.port(), "POST", "/login",
                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                  loginForm("x", "y"));
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("location"), "./");
  EXPECT_EQ(login.header("set-cookie"), "");

  struct Case {
    const char* what;
    Headers headers;
    int status;
  } cases[] = {
      {"a script", {}, 201},
      {"the board's page", {{"Origin", "http://127.0.0.1:" + port}}, 201},
      {"the board's page by name",
       {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
       201},
      {"another page", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"Origin: null", {{"Origin", "null"}}, 403},
      // A name of the attacker's made to point here: its page's origin is
      // that name, and so is the Host; the board does not answer that name.
      {"another name made to point here",
       {{"Host", "rebound.example:" + port},
        {"Origin", "http://rebound.example:" + port}},
       421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = recorder.count();
    EXPECT_EQ(
        httpRequest(board.port(), "POST", "/api/test/write", c.headers, "{}")
            .status,
        c.status);
    EXPECT_EQ(recorder.count(), before + (c.status == 201 ? 1 : 0));
  }
  const Seen seen = recorder.seen().front();
  EXPECT_EQ(seen.caller.user, "local");
  EXPECT_EQ(seen.caller.role, Role::marshal);
  EXPECT_EQ(seen.caller.address, "127.0.0.1");
}

// A board made without a history reader still answers a past room: 503,
// and it goes on serving; a bad instant is still the asker's fault.
TEST(BoardWithoutHistory, APastRoomIs503) {
  Recorder recorder;
  InProcessBoard board("", recorder.handler());
  ASSERT_NE(board.port(), 0);
  const HttpResponse past =
      httpGet(board.port(), "/api/room?at=2026-12-15T14:00:00Z");
  EXPECT_EQ(past.status, 503);
  EXPECT_NE(past.body.find("past rooms"), std::string::npos) << past.body;
  EXPECT_EQ(httpGet(board.port(), "/api/room?at=yesterday").status, 400);
  EXPECT_EQ(httpGet(board.port(), "/api/session").status, 200);
}

}  // namespace
