// Logins with HTTP Basic against the users file that --add-user
// writes; wrong or missing credentials get 401, an address that keeps
// failing is slowed down and then turned away with 429, and the file can
// change, or go, under a running board.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "board_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class BoardLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = std::make_unique<TempFile>("# viewers\n");
    addUserWithBoard(users_->path(), "ana", "correct horse");
    board_ = std::make_unique<BoardServer>(
        envFor(db_), std::vector<std::string>{"--users", users_->path(),
                                              "--poll-interval", "0.2"});
    ASSERT_NE(board_->port(), 0);
    ASSERT_TRUE(board_->waitForDatabase("ok", good_));
  }
  int get(const std::string& target, const std::string& auth,
          const char* source = nullptr) {
    return httpGet(board_->port(), target, auth, source).status;
  }

  TestDatabase db_;
  std::unique_ptr<TempFile> users_;
  std::unique_ptr<BoardServer> board_;
  const std::string good_ = basicAuth("ana", "correct horse");
};

TEST_F(BoardLogin, OnlyTheRightCredentialsGetIn) {
  for (const char* target :
       {"/api/room", "/api/exits", "/api/occupancy", "/api/status",
        "/api/events", "/api/session", "/metrics", "/no-such-page",
        "/api/musters/current", "/api/room?at=2026-01-01T00:00:00Z"}) {
    SCOPED_TRACE(target);
    const HttpResponse refused = httpGet(board_->port(), target);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("www-authenticate").rfind("Basic realm=", 0), 0u);
    EXPECT_EQ(refused.header("x-frame-options"), "DENY");
    EXPECT_EQ(refused.body.find("in_room"), std::string::npos);
  }
  // Health needs no login and says nothing else.
  EXPECT_EQ(get("/healthz", ""), 200);
  EXPECT_EQ(get("/api/room", good_), 200);
  // Answered from the remembered check as well as from a fresh one.
  EXPECT_EQ(get("/api/room", good_), 200);
  struct Case {
    const char* what;
    std::string auth;
  } wrong[] = {
      {"wrong password", basicAuth("ana", "correct horsE")},
      {"unknown viewer", basicAuth("bia", "correct horse")},
      {"no password", basicAuth("ana", "")},
      {"not base64", "Basic !!!not-base64!!!"},
      {"another scheme", "Bearer correct horse"},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get("/api/room", c.auth), 401);
  }
}

TEST_F(BoardLogin, RepeatedFailuresSlowDownThenGet429) {
  const std::string bad = basicAuth("ana", "guess");
  std::vector<int> statuses;
  std::vector<double> seconds;
  for (int i = 0; i < 12; ++i) {
    const auto start = Clock::now();
    const HttpResponse response = httpGet(board_->port(), "/api/room", bad);
    seconds.push_back(
        std::chrono::duration<double>(Clock::now() - start).count());
    statuses.push_back(response.status);
    if (response.status == 429) {
      EXPECT_GE(std::stoi(response.header("retry-after")), 30);
      break;
    }
  }
  ASSERT_EQ(statuses.back(), 429) << "no 429 after " << statuses.size();
  EXPECT_GE(statuses.size(), 5u) << "turned away too soon";
  for (size_t i = 0; i + 1 < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], 401) << i;
  // The later failures were answered more slowly than the first.
  EXPECT_GT(seconds[statuses.size() - 2], seconds[0] + 0.2);
  // While turned away, even the right password is refused from there...
  EXPECT_EQ(get("/api/room", good_), 429);
  // ...but not from another address, nor health checks; and that other
  // address's login clears nothing of this one's.
  EXPECT_EQ(get("/api/room", good_, "127.0.0.2"), 200);
  EXPECT_EQ(get("/healthz", ""), 200);
  EXPECT_EQ(get("/api/room", good_), 429);
}

// Asks until `auth` gets `status` (for at most 10 s); how long after the
// first ask the answering one was sent (not what its own check took), or
// a negative number when none did.
double secondsUntil(BoardServer& board, const std::string& auth, int status,
                    const char* source = nullptr) {
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(10)) {
    const auto asked = Clock::now();
    if (httpGet(board.port(), "/api/room", auth, source).status == status)
      return std::chrono::duration<double>(asked - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// A login the board remembers does not outlive the users file it was
// checked against: a password replaced stops working within the file's
// reload interval (1 s), and so does everyone's when the file goes away.
TEST_F(BoardLogin, ReloadedFileEndsRememberedLogins) {
  const std::string replaced = basicAuth("ana", "battery staple");
  EXPECT_EQ(get("/api/room", good_), 200);
  EXPECT_EQ(get("/api/room", good_), 200);  // from memory by now
  addUserWithBoard(users_->path(), "ana", "battery staple");
  const double oldRefused = secondsUntil(*board_, good_, 401);
  EXPECT_GE(oldRefused, 0) << "the old password still works";
  EXPECT_LT(oldRefused, 3);
  EXPECT_EQ(get("/api/room", replaced), 200);
  EXPECT_EQ(get("/api/room", replaced), 200);

  ASSERT_EQ(std::remove(users_->path().c_str()), 0);
  const double goneRefused = secondsUntil(*board_, replaced, 401);
  EXPECT_GE(goneRefused, 0) << "a login outlived the users file";
  EXPECT_LT(goneRefused, 3);
  EXPECT_NE(board_->stderrText().find("nobody can log in"),
            std::string::npos)
      << board_->stderrText();
  // The file back, its viewers are back (asked from another address, whose
  // failures meanwhile count apart).
  addUserWithBoard(users_->path(), "ana", "battery staple");
  EXPECT_GE(secondsUntil(*board_, replaced, 200, "127.0.0.3"), 0);
}

TEST_F(BoardLogin, AddUserWritesAPrivateFileAndReplacesAViewer) {
  struct stat info {};
  ASSERT_EQ(stat(users_->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  addUserWithBoard(users_->path(), "bia", "first");
  addUserWithBoard(users_->path(), "bia", "second");
  const std::string text = users_->text();
  EXPECT_EQ(text.rfind("# viewers\nana:$argon2id$", 0), 0u) << text;
  EXPECT_EQ(text.find("bia:"), text.rfind("bia:")) << "bia twice: " << text;
  EXPECT_EQ(text.find("second"), std::string::npos) << "password in clear";
  ASSERT_EQ(stat(users_->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The running board reads the changed file.
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = get("/api/room", basicAuth("bia", "second"));
    if (status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(get("/api/room", basicAuth("bia", "first")), 401);
  EXPECT_EQ(get("/api/room", good_), 200);
}

// A users file that cannot be written whole (here a limit on file sizes
// below the new file's) stays as it was, byte for byte, with nothing left
// beside it, and --add-user says why in one line.
TEST_F(BoardLogin, AddUserThatCannotFinishLeavesTheFileAsItWas) {
  const std::string before = users_->text();
  const std::filesystem::path file(users_->path());
  const auto besideIt = [&] {
    std::vector<std::string> found;
    for (const auto& entry :
         std::filesystem::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().rfind(file.filename().string() + ".",
                                                 0) == 0)
        found.push_back(entry.path().filename());
    return found;
  };
  ConsoleRun run =
      runProgram("/usr/bin/prlimit", "a new password\n", {}, 30,
                 {"--fsize=" + std::to_string(before.size() + 20), "--",
                  INTERCOM_BOARD_BINARY, "--add-user", users_->path(), "bia"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
  EXPECT_EQ(users_->text(), before);
  EXPECT_EQ(besideIt(), std::vector<std::string>{});
  EXPECT_EQ(get("/api/room", good_), 200);
}

TEST_F(BoardLogin, AddUserWritesTheRoleThatTheBoardReads) {
  const auto lineOf = [&](const std::string& name) {
    const std::string text = users_->text();
    const size_t at = text.find("\n" + name + ":");
    return at == std::string::npos
               ? std::string()
               : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  const auto roleOf = [&](const std::string& auth) {
    // The running board reads the changed file within a second.
    std::string body;
    for (int i = 0; i < 50; ++i) {
      body = httpGet(board_->port(), "/api/session", auth).body;
      if (body.find("\"role\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return body;
  };
  const std::regex viewer("[^:]+:\\$argon2id\\$[^:]+");
  const std::regex marshal("[^:]+:\\$argon2id\\$[^:]+:marshal");
  addUserWithBoard(users_->path(), "bia", "pw", "marshal");
  EXPECT_TRUE(std::regex_match(lineOf("bia"), marshal)) << lineOf("bia");
  EXPECT_NE(roleOf(basicAuth("bia", "pw")).find("\"role\":\"marshal\""),
            std::string::npos);
  // A viewer's line is written as before roles, whether asked or not.
  EXPECT_TRUE(std::regex_match(lineOf("ana"), viewer)) << lineOf("ana");
  addUserWithBoard(users_->path(), "caio", "pw", "viewer");
  EXPECT_TRUE(std::regex_match(lineOf("caio"), viewer)) << lineOf("caio");
  // Back to a viewer: the role goes with the old line.
  addUserWithBoard(users_->path(), "bia", "pw2");
  EXPECT_TRUE(std::regex_match(lineOf("bia"), viewer)) << lineOf("bia");
  EXPECT_NE(roleOf(basicAuth("bia", "pw2")).find("\"role\":\"viewer\""),
            std::string::npos);

  const std::string before = users_->text();
  ConsoleRun run =
      runProgram(INTERCOM_BOARD_BINARY, "pw\n", {}, 30,
                 {"--add-user", users_->path(), "dora", "--role", "admin"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "intercom-board: --role wants viewer or marshal, not admin\n");
  EXPECT_EQ(users_->text(), before);
}

TEST_F(BoardLogin, AddUserRefusesBadNamesAndEmptyPasswords) {
  const std::string before = users_->text();
  struct Case {
    const char* name;
    const char* input;
    int status;
  } cases[] = {
      {"a:b", "pw\n", 2},   {"tab\there", "pw\n", 2}, {"", "pw\n", 2},
      {"nl\nx", "pw\n", 2}, {"carlos", "\n", 1},      {"carlos", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRun run = runProgram(INTERCOM_BOARD_BINARY, c.input, {}, 30,
                                {"--add-user", users_->path(), c.name});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(users_->text(), before);
}

}  // namespace

namespace {

// The text of `path` and what it is (its mode, or the target of a link),
// as lstat sees it.
std::string stateOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "gone";
  std::string state = std::to_string(info.st_mode);
  if (S_ISLNK(info.st_mode))
    return state + " -> " + std::filesystem::read_symlink(path).string();
  if (S_ISREG(info.st_mode)) state += " " + fileText(path);
  return state;
}

// --add-user as a user who may write the folder: as root, through setpriv
// as nobody, since root reads any file.
ConsoleRun addUserAsFolderWriter(const std::string& file, bool dropRoot) {
  const std::vector<std::string> addUser = {"--add-user", file, "zeca"};
  if (!dropRoot)
    return runProgram(INTERCOM_BOARD_BINARY, "pw\n", {}, 30, addUser);
  std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", "--",
                                   INTERCOM_BOARD_BINARY};
  args.insert(args.end(), addUser.begin(), addUser.end());
  return runProgram("/usr/bin/setpriv", "pw\n", {}, 30, args);
}

// Something at the users file's place that cannot be read as a file: status
// 2, one line, and it stays as it was (the folder writable all along).
TEST(AddUser, LeavesWhatItCannotReadAsItWas) {
  TempDir folder;
  ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
  const std::string file = folder.path() + "/users";
  std::string lines;
  for (int i = 0; i < 33; ++i)
    lines += "user" + std::to_string(i) + ":$argon2id$v=19$m=65536,t=2,p=1$x$y\n";
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a file it may not read",
       [&] {
         {
           std::ofstream out(file);
           out << lines;
         }
         // Root's file, for nobody; one's own, write-only, otherwise.
         ASSERT_EQ(chmod(file.c_str(), root ? 0600 : 0200), 0);
       }},
      {"a folder",
       [&] { ASSERT_TRUE(std::filesystem::create_directory(file)); }},
      {"a link to nothing",
       [&] { std::filesystem::create_symlink(folder.path() + "/gone", file); }},
      {"a link to itself", [&] { std::filesystem::create_symlink(file, file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string before = stateOf(file);
    const ConsoleRun run = addUserAsFolderWriter(file, root);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.rfind("intercom-board: cannot read the users file ", 0),
              0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(stateOf(file), before);
    std::filesystem::remove_all(file);
  }
  // Nothing was left beside it either.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// A symbolic link as the users file stays a link; the file it leads to
// gets the new user, beside the old ones.
TEST(AddUser, WritesThroughALink) {
  TempDir folder, elsewhere;
  const std::string target = elsewhere.path() + "/users";
  {
    std::ofstream out(target);
    out << "# kept\nana:$argon2id$v=19$m=65536,t=2,p=1$x$y\n";
  }
  const std::string link = folder.path() + "/users";
  std::filesystem::create_symlink(target, link);
  const ConsoleRun run = runProgram(INTERCOM_BOARD_BINARY, "pw\n", {}, 30,
                                    {"--add-user", link, "zeca"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), target);
  const std::string text = fileText(target);
  EXPECT_EQ(text.rfind("# kept\nana:$argon2id$v=19$m=65536,t=2,p=1$x$y\nzeca:$argon2id$", 0), 0u) << text;
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing beside the link, one file beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()),
                          std::filesystem::directory_iterator()), 1);
}

}  // namespace
