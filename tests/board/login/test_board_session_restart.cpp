// Login sessions across a restart of the real intercom-board: with the same
// state folder every session is still good (its write token too), a logout
// stays a logout, a users line changed while the board was down ends that
// user's sessions, and the twelve hours still count from the login; the
// folder holds keyed hashes only. Without a state folder a restart ends
// them, and the login form is told why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "board_support.h"

namespace {

using Json = nlohmann::json;

// Who the cookie's session is, from /api/session; "" when it is none.
std::string userOf(int port, const LoginSession& session) {
  const HttpResponse answer = httpRequest(port, "GET", "/api/session",
                                          {{"Cookie", session.cookie}});
  if (answer.status != 200) return "";
  const Json doc = Json::parse(answer.body, nullptr, false);
  // The page keeps the write token it read before the restart.
  EXPECT_EQ(doc.value("csrf", ""), session.csrf) << answer.body;
  return doc.value("user", "");
}

std::string cookieValue(const LoginSession& session) {
  return session.cookie.substr(session.cookie.find('=') + 1);
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

class SessionRestart : public ::testing::Test {
 protected:
  SessionRestart() {
    addUserWithBoard(users_.path(), "ana", "correct horse", "marshal");
    addUserWithBoard(users_.path(), "bia", "battery staple", "marshal");
    addUserWithBoard(users_.path(), "caio", "tr0ub4dor", "marshal");
  }

  void start(bool stateFolder, const Env& extra = {}) {
    board_.reset();  // SIGTERM, as systemd stops it
    std::vector<std::string> args{"--users", users_.path(), "--poll-interval",
                                  "0.2"};
    if (stateFolder) args.insert(args.end(), {"--state-dir", state_.path()});
    Env env = envFor(db_);
    for (const auto& [name, value] : extra) env[name] = value;
    board_ = std::make_unique<BoardServer>(env, args);
    ASSERT_NE(board_->port(), 0);
  }
  int port() const { return board_->port(); }

  TestDatabase db_;
  TempFile users_{""};
  TempDir state_;
  std::unique_ptr<BoardServer> board_;
};

TEST_F(SessionRestart, TheSameStateFolderKeepsEverySessionButTheEndedOnes) {
  start(true);
  const LoginSession ana = logIn(port(), "ana", "correct horse");
  const LoginSession bia = logIn(port(), "bia", "battery staple");
  const LoginSession caio = logIn(port(), "caio", "tr0ub4dor");
  const LoginSession anaOut = logIn(port(), "ana", "correct horse");
  for (const LoginSession* s : {&ana, &bia, &caio, &anaOut})
    ASSERT_EQ(s->answer.status, 303) << s->answer.body;
  ASSERT_EQ(httpRequest(port(), "POST", "/logout",
                        {{"Cookie", anaOut.cookie},
                         {"X-CSRF-Token", anaOut.csrf}})
                .status,
            200);

  // Caio gets a new password while the board is down.
  board_.reset();
  addUserWithBoard(users_.path(), "caio", "correct battery", "marshal");
  start(true);
  EXPECT_EQ(userOf(port(), ana), "ana");
  EXPECT_EQ(userOf(port(), bia), "bia");
  EXPECT_EQ(userOf(port(), anaOut), "") << "a logout before the restart";
  EXPECT_EQ(userOf(port(), caio), "") << "a changed users line";
  // A marshal's write with the token read before the restart.
  const HttpResponse started = httpRequest(
      port(), "POST", "/api/musters",
      {{"Cookie", bia.cookie}, {"X-CSRF-Token", bia.csrf},
       {"Content-Type", "application/json"}},
      R"({"kind":"drill"})");
  EXPECT_EQ(started.status, 201) << started.body;
  // The page is sent to the form with a reason the form can show.
  const HttpResponse root =
      httpRequest(port(), "GET", "/", {{"Cookie", caio.cookie}});
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("location"), "login?sessao=encerrada");

  // And again: what came back is kept for the next restart, a logout after
  // one included.
  ASSERT_EQ(httpRequest(port(), "POST", "/logout",
                        {{"Cookie", ana.cookie}, {"X-CSRF-Token", ana.csrf}})
                .status,
            200);
  start(true);
  EXPECT_EQ(userOf(port(), bia), "bia");
  EXPECT_EQ(userOf(port(), ana), "");

  // What the folder holds: keyed hashes, readable by the board alone.
  for (const char* name : {"/login.key", "/login.sessions"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(state_.path() + name), 0600u);
  }
  const std::string kept = fileText(state_.path() + "/login.sessions");
  EXPECT_NE(kept.find(" bia\n"), std::string::npos) << kept;
  EXPECT_EQ(kept.find(" ana\n"), std::string::npos) << kept;
  for (const LoginSession* s : {&ana, &bia, &caio}) {
    EXPECT_EQ(kept.find(cookieValue(*s)), std::string::npos);
    EXPECT_EQ(kept.find(s->csrf), std::string::npos);
  }
  EXPECT_EQ(kept.find("$argon2"), std::string::npos) << "no password hash";
}

TEST_F(SessionRestart, WithoutAStateFolderARestartEndsThemAndTheFormSaysWhy) {
  start(false);
  const LoginSession bia = logIn(port(), "bia", "battery staple");
  ASSERT_EQ(userOf(port(), bia), "bia");
  start(false);
  EXPECT_EQ(userOf(port(), bia), "");
  const HttpResponse root =
      httpRequest(port(), "GET", "/", {{"Cookie", bia.cookie}});
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("location"), "login?sessao=perdida");
  EXPECT_EQ(parseSetCookie(root.header("set-cookie")).attributes.at("max-age"),
            "0");
}

TEST_F(SessionRestart, TheLifetimeCountsFromTheLoginAcrossARestart) {
#ifndef INTERCOM_TEST_HOOKS
  GTEST_SKIP() << "a short lifetime needs a build with INTERCOM_TEST_HOOKS";
#endif
  const Env shortLived{{"INTERCOM_TEST_SESSION_SECONDS", "4"}};
  start(true, shortLived);
  const auto loggedIn = std::chrono::steady_clock::now();
  const LoginSession bia = logIn(port(), "bia", "battery staple");
  start(true, shortLived);
  if (std::chrono::steady_clock::now() - loggedIn < std::chrono::seconds(3))
    EXPECT_EQ(userOf(port(), bia), "bia");
  std::this_thread::sleep_until(loggedIn + std::chrono::milliseconds(4500));
  EXPECT_EQ(userOf(port(), bia), "");
}

}  // namespace
