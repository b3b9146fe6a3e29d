// Login sessions of the real intercom-board: the login form's answer and
// its cookie (plain and under TLS), what a session opens and what it does
// not, failures counted with HTTP Basic's, logout, the end of a session's
// lifetime, and a users file that changes under it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "board_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The status of `target` for the session's cookie.
int statusWith(int port, const std::string& cookie, const std::string& target,
               const char* source = nullptr) {
  return httpRequest(port, "GET", target, {{"Cookie", cookie}}, "", source)
      .status;
}

// Waits until `target` answers `status` with the cookie (a users file is
// read again within a second of a change); false after 10 s.
bool becomes(int port, const std::string& cookie, const std::string& target,
             int status) {
  for (int i = 0; i < 100; ++i) {
    if (statusWith(port, cookie, target) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class BoardSessions : public ::testing::Test {
 protected:
  void start(const Env& extra = {}) {
    users_ = std::make_unique<TempFile>("# who may log in\n");
    addUserWithBoard(users_->path(), "ana", "correct horse");
    addUserWithBoard(users_->path(), "bia", "battery staple", "marshal");
    Env env = envFor(db_);
    for (const auto& [name, value] : extra) env[name] = value;
    board_ = std::make_unique<BoardServer>(
        env, std::vector<std::string>{"--users", users_->path(),
                                      "--poll-interval", "0.2"});
    ASSERT_NE(board_->port(), 0);
    ASSERT_TRUE(
        board_->waitForDatabase("ok", basicAuth("ana", "correct horse")));
  }
  int port() const { return board_->port(); }

  TestDatabase db_;
  std::unique_ptr<TempFile> users_;
  std::unique_ptr<BoardServer> board_;
};

TEST_F(BoardSessions, TheLoginFormAnswers303WithACookieThatOpensTheBoard) {
  start();
  // Without a session the page sends the browser to the form; the page's
  // own files carry no data and need no login.
  const HttpResponse root = httpGet(port(), "/");
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("location"), "login");
  EXPECT_EQ(root.header("www-authenticate"), "");
  for (const char* file : {"/login", "/login.js", "/base.css", "/login.css",
                           "/board.js", "/board.css", "/index.html", "/favicon.svg"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(httpGet(port(), file).status, 200);
  }
  EXPECT_EQ(httpGet(port(), "/login").header("content-type"),
            "text/html; charset=utf-8");

  const LoginSession ana = logIn(port(), "ana", "correct horse");
  ASSERT_EQ(ana.answer.status, 303) << ana.answer.body;
  EXPECT_EQ(ana.answer.header("location"), "./");
  const SetCookie cookie = parseSetCookie(ana.answer.header("set-cookie"));
  EXPECT_EQ(cookie.name, "intercom-session");
  EXPECT_EQ(cookie.value.size(), 43u) << "32 random bytes in base64";
  EXPECT_EQ(cookie.value.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                "0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(cookie.has("httponly"));
  EXPECT_EQ(cookie.attributes.at("samesite"), "Strict");
  EXPECT_EQ(cookie.attributes.at("path"), "/");
  EXPECT_EQ(cookie.attributes.at("max-age"), "43200");
  EXPECT_FALSE(cookie.has("secure")) << "plain HTTP";
  EXPECT_FALSE(cookie.has("domain"));

  // The cookie opens the page and the data.
  for (const char* target : {"/", "/api/room", "/api/status", "/metrics"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(statusWith(port(), ana.cookie, target), 200);
  }
  const HttpResponse about =
      httpRequest(port(), "GET", "/api/session", {{"Cookie", ana.cookie}});
  const Json session = Json::parse(about.body, nullptr, false);
  EXPECT_EQ(session["user"], "ana");
  EXPECT_EQ(session["role"], "viewer");
  ASSERT_TRUE(session["csrf"].is_string());
  EXPECT_EQ(session["csrf"].get<std::string>().size(), 43u);
  EXPECT_EQ(session.size(), 3u) << about.body;
  // Another login is another session, with tokens of its own.
  const LoginSession again = logIn(port(), "ana", "correct horse");
  EXPECT_NE(again.cookie, ana.cookie);
  EXPECT_NE(again.csrf, ana.csrf);
  EXPECT_EQ(statusWith(port(), ana.cookie, "/api/room"), 200);

  // HTTP Basic says who it is too, without a token: it needs none.
  const HttpResponse basic =
      httpRequest(port(), "GET", "/api/session",
                  {{"Authorization", basicAuth("bia", "battery staple")}});
  EXPECT_EQ(Json::parse(basic.body, nullptr, false),
            Json::parse(R"({"user":"bia","role":"marshal","csrf":null})"));
}

TEST_F(BoardSessions, RefusedLoginsGetNoCookieAndNoBrowserDialog) {
  start();
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"wrong password", loginForm("ana", "correct horsE"), 401},
      {"unknown user", loginForm("carla", "correct horse"), 401},
      {"empty password", loginForm("ana", ""), 401},
      {"name with a colon", loginForm("ana:x", "correct horse"), 401},
      {"no password field", "user=ana", 400},
      {"no fields", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse answer = httpRequest(
        port(), "POST", "/login",
        {{"Content-Type", "application/x-www-form-urlencoded"}}, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.header("set-cookie"), "");
    EXPECT_EQ(answer.header("www-authenticate"), "");
  }
  // A name typed with spaces and accents arrives as typed.
  addUserWithBoard(users_->path(), "José da Silva", "pão de queijo");
  LoginSession jose;
  for (int i = 0; i < 50 && jose.answer.status != 303; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    jose = logIn(port(), "José da Silva", "pão de queijo");
  }
  ASSERT_EQ(jose.answer.status, 303);
  EXPECT_EQ(Json::parse(httpRequest(port(), "GET", "/api/session",
                                    {{"Cookie", jose.cookie}})
                            .body)["user"],
            "José da Silva");
}

TEST_F(BoardSessions, DataWithoutCredentialsAsksForBasicButNotFromThePage) {
  start();
  const LoginSession ended = [&] {
    LoginSession s = logIn(port(), "ana", "correct horse");
    httpRequest(port(), "POST", "/logout",
                {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}});
    return s;
  }();
  struct Case {
    const char* what;
    Headers headers;
    bool challenge;
  } cases[] = {
      {"nothing at all (a script)", {}, true},
      {"a page of the board's own", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"a typed address", {{"Sec-Fetch-Site", "none"}}, true},
      {"an ended session's cookie", {{"Cookie", ended.cookie}}, false},
      {"an unknown cookie", {{"Cookie", "intercom-session=x"}}, false},
  };
  for (const Case& c : cases)
    for (const char* target : {"/api/room", "/api/events", "/api/session"}) {
      SCOPED_TRACE(std::string(c.what) + " " + target);
      const HttpResponse answer = httpRequest(port(), "GET", target, c.headers);
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body.find("in_room"), std::string::npos);
      EXPECT_EQ(answer.header("www-authenticate").rfind("Basic realm=", 0) == 0,
                c.challenge)
          << answer.header("www-authenticate");
    }
  // The page itself, with an ended session, goes back to the form and has
  // the browser forget the cookie.
  const HttpResponse root =
      httpRequest(port(), "GET", "/", {{"Cookie", ended.cookie}});
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("location"), "login?sessao=perdida");
  EXPECT_EQ(parseSetCookie(root.header("set-cookie")).attributes.at("max-age"),
            "0");
}

TEST_F(BoardSessions, FailuresAtTheFormCountWithBasicsTowards429) {
  start();
  const auto tryForm = [&](const std::string& password) {
    return httpRequest(port(), "POST", "/login",
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       loginForm("ana", password));
  };
  // Half the failures at the form, the rest with Basic: the lock comes
  // as it does for Basic alone (see BoardLogin).
  std::vector<int> statuses;
  std::vector<double> seconds;
  for (int i = 0; i < 12 && (statuses.empty() || statuses.back() != 429); ++i) {
    const auto start = Clock::now();
    const HttpResponse answer =
        i % 2 == 0 ? tryForm("guess " + std::to_string(i))
                   : httpGet(port(), "/api/room", basicAuth("ana", "guess"));
    seconds.push_back(
        std::chrono::duration<double>(Clock::now() - start).count());
    statuses.push_back(answer.status);
    if (answer.status == 429) {
      EXPECT_GE(std::stoi(answer.header("retry-after")), 30);
    }
  }
  ASSERT_EQ(statuses.back(), 429) << "no 429 after " << statuses.size();
  EXPECT_EQ(statuses.size(), 10u) << "the lock comes at the tenth failure";
  for (size_t i = 0; i + 1 < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], 401) << i;
  EXPECT_GT(seconds[statuses.size() - 2], seconds[0] + 0.2)
      << "the later failures at the form were not slowed down";
  // Locked out at the form too, even with the right password...
  const HttpResponse locked = tryForm("correct horse");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.header("set-cookie"), "");
  // ...but not from another address.
  EXPECT_EQ(logIn(port(), "ana", "correct horse", "127.0.0.2").answer.status,
            303);
}

TEST_F(BoardSessions, LogoutEndsTheSessionAtTheServer) {
  start();
  const LoginSession bia = logIn(port(), "bia", "battery staple");
  const LoginSession other = logIn(port(), "bia", "battery staple");
  ASSERT_FALSE(bia.csrf.empty());
  // Without its token, or with another session's, a logout is refused and
  // the session stays.
  for (const std::string& token : {std::string(), other.csrf}) {
    Headers headers{{"Cookie", bia.cookie}};
    if (!token.empty()) headers.push_back({"X-CSRF-Token", token});
    EXPECT_EQ(httpRequest(port(), "POST", "/logout", headers).status, 403);
    EXPECT_EQ(statusWith(port(), bia.cookie, "/api/room"), 200);
  }
  const HttpResponse out =
      httpRequest(port(), "POST", "/logout",
                  {{"Cookie", bia.cookie}, {"X-CSRF-Token", bia.csrf}});
  EXPECT_EQ(out.status, 200);
  const SetCookie forget = parseSetCookie(out.header("set-cookie"));
  EXPECT_EQ(forget.name, "intercom-session");
  EXPECT_EQ(forget.value, "");
  EXPECT_EQ(forget.attributes.at("max-age"), "0");
  // The old cookie, kept by a client that did not forget it, opens nothing.
  EXPECT_EQ(statusWith(port(), bia.cookie, "/api/room"), 401);
  EXPECT_EQ(statusWith(port(), bia.cookie, "/"), 303);
  // The same user's other session is another session.
  EXPECT_EQ(statusWith(port(), other.cookie, "/api/room"), 200);
  // A second logout has nothing to end and says so the same way.
  EXPECT_EQ(httpRequest(port(), "POST", "/logout",
                        {{"Cookie", bia.cookie}, {"X-CSRF-Token", bia.csrf}})
                .status,
            200);
}

TEST_F(BoardSessions, ASessionEndsAtTheEndOfItsLifetime) {
  // Twelve hours stand in as two seconds; Sessions' own test holds the
  // twelve hours to the second.
  start({{"INTERCOM_TEST_SESSION_SECONDS", "2"}});
#ifndef INTERCOM_TEST_HOOKS
  // A board without the hooks, as a hand build makes it, keeps its twelve
  // hours whatever the variable says.
  const LoginSession kept = logIn(port(), "ana", "correct horse");
  EXPECT_EQ(
      parseSetCookie(kept.answer.header("set-cookie")).attributes.at("max-age"),
      "43200");
  GTEST_SKIP() << "the two seconds need a build with INTERCOM_TEST_HOOKS";
#endif
  const LoginSession ana = logIn(port(), "ana", "correct horse");
  EXPECT_EQ(
      parseSetCookie(ana.answer.header("set-cookie")).attributes.at("max-age"),
      "2")
      << "the browser forgets it when the board does";
  EXPECT_EQ(statusWith(port(), ana.cookie, "/api/room"), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(statusWith(port(), ana.cookie, "/api/room"), 401);
  EXPECT_EQ(statusWith(port(), ana.cookie, "/"), 303);
}

TEST_F(BoardSessions, AChangeToAUsersLineEndsThatUsersSessions) {
  start();
  addUserWithBoard(users_->path(), "caio", "x", "marshal");
  LoginSession ana, bia, caio;
  // The board reads the file within a second of the change.
  for (int i = 0; i < 50 && caio.answer.status != 303; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    caio = logIn(port(), "caio", "x");
  }
  ana = logIn(port(), "ana", "correct horse");
  bia = logIn(port(), "bia", "battery staple");
  ASSERT_EQ(caio.answer.status, 303);

  // A new password for bia: her sessions end, the others' stay.
  addUserWithBoard(users_->path(), "bia", "new staple", "marshal");
  EXPECT_TRUE(becomes(port(), bia.cookie, "/api/room", 401));
  EXPECT_EQ(statusWith(port(), ana.cookie, "/api/room"), 200);
  EXPECT_EQ(statusWith(port(), caio.cookie, "/api/room"), 200);
  EXPECT_EQ(logIn(port(), "bia", "battery staple").answer.status, 401);

  // Ana made a marshal by hand, her line otherwise the same: her session
  // was a viewer's, and ends.
  std::string text = users_->text();
  const size_t line = text.find("ana:");
  text.insert(text.find('\n', line), ":marshal");
  {
    TempFile edited(text);
    ASSERT_EQ(std::rename(edited.path().c_str(), users_->path().c_str()), 0);
  }
  EXPECT_TRUE(becomes(port(), ana.cookie, "/api/room", 401));
  const LoginSession marshal = logIn(port(), "ana", "correct horse");
  EXPECT_EQ(Json::parse(httpRequest(port(), "GET", "/api/session",
                                    {{"Cookie", marshal.cookie}})
                            .body)["role"],
            "marshal");

  // Caio taken out of the file.
  text = users_->text();
  const size_t caioLine = text.find("caio:");
  text.erase(caioLine, text.find('\n', caioLine) + 1 - caioLine);
  {
    TempFile edited(text);
    ASSERT_EQ(std::rename(edited.path().c_str(), users_->path().c_str()), 0);
  }
  EXPECT_TRUE(becomes(port(), caio.cookie, "/api/room", 401));
  EXPECT_EQ(statusWith(port(), marshal.cookie, "/api/room"), 200);
}

TEST(BoardSessionsTls, TheCookieIsSecureWithTheHostPrefix) {
  TestDatabase db;
  Certificate tls;
  TempFile users;
  addUserWithBoard(users.path(), "ana", "pw");
  BoardServer board(envFor(db), {"--tls-cert", tls.cert(), "--tls-key",
                                 tls.key(), "--users", users.path()});
  ASSERT_NE(board.port(), 0);
  const std::string body = loginForm("ana", "pw");
  const std::string origin =
      "https://127.0.0.1:" + std::to_string(board.port());
  const std::string request =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" +
      std::to_string(board.port()) + "\r\nOrigin: " + origin +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ConsoleRun run = runProgram(
      "/usr/bin/openssl", request, {}, 20,
      {"s_client", "-connect", "127.0.0.1:" + std::to_string(board.port()),
       "-quiet", "-verify_quiet"});
  ASSERT_EQ(run.out.rfind("HTTP/1.1 303 See Other\r\n", 0), 0u)
      << run.out << run.err;
  const size_t at = run.out.find("\r\nSet-Cookie: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const size_t start = at + 14;
  const SetCookie cookie = parseSetCookie(
      run.out.substr(start, run.out.find("\r\n", start) - start));
  EXPECT_EQ(cookie.name, "__Host-intercom-session");
  EXPECT_EQ(cookie.value.size(), 43u);
  EXPECT_TRUE(cookie.has("secure"));
  EXPECT_TRUE(cookie.has("httponly"));
  EXPECT_EQ(cookie.attributes.at("samesite"), "Strict");
  EXPECT_EQ(cookie.attributes.at("path"), "/");
  EXPECT_FALSE(cookie.has("domain")) << "__Host- forbids it";
}

}  // namespace
