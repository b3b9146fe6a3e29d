// Where the connection settings come from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "settings.h"
#include "support.h"

using intercom::core::loadConnectionSettings;

namespace {

// Checks how connection settings are built from environment variables, at two levels. The
// fixture's tests set variables in their own process, call loadConnectionSettings and inspect the
// settings or the error text it hands back. The start-up tests run the console as a child process
// with a given environment and judge its exit status, output and error line. The process
// environment is state shared by the fixture's tests, so the list below has to hold each variable
// they set.
const char* const kVariables[] = {
    "INTERCOM_DB_HOST",          "INTERCOM_DB_USER",
    "INTERCOM_DB_PASSWORD",      "INTERCOM_DB_NAME",
    "INTERCOM_DB_PASSWORD_FILE", "INTERCOM_DB_OPTION_FILE",
    "INTERCOM_DB_READ_TIMEOUT",  "INTERCOM_DB_WRITE_TIMEOUT",
    "INTERCOM_LOG_FILE"};

class Settings : public ::testing::Test {
 protected:
  // Clearing first keeps values from the developer's own shell out of the defaults being tested.
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Settings, DefaultsWhenUnset) {
  std::string error;
  auto settings = loadConnectionSettings(error);
  // Fatal on purpose: the lines below dereference the result, which is empty when loading failed.
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mainServer, "127.0.0.1");
  EXPECT_EQ(settings->mainDbUser, "root");
  EXPECT_EQ(settings->mainDbPass, "");
  EXPECT_EQ(settings->mainDbName, "meubanco");
  // Defaults that the option files may still replace.
  EXPECT_FALSE(settings->serverGiven || settings->userGiven ||
               settings->passGiven || settings->nameGiven);
  EXPECT_EQ(settings->optionFile, "");
  EXPECT_EQ(settings->connectTimeout, 15u);
  EXPECT_EQ(settings->readTimeout, 15u);
  EXPECT_EQ(settings->writeTimeout, 15u);
  EXPECT_EQ(settings->failureLogFile, "");
}

TEST_F(Settings, SetValuesWinEvenWhenEmpty) {
  setenv("INTERCOM_DB_HOST", "db.local", 1);
  // Set but empty differs from unset: the user becomes "" here, not the default "root", and still
  // counts as given.
  setenv("INTERCOM_DB_USER", "", 1);
  setenv("INTERCOM_DB_PASSWORD", "s3cret", 1);
  setenv("INTERCOM_DB_NAME", "", 1);
  std::string error;
  auto settings = loadConnectionSettings(error);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mainServer, "db.local");
  EXPECT_EQ(settings->mainDbUser, "");
  EXPECT_EQ(settings->mainDbPass, "s3cret");
  EXPECT_EQ(settings->mainDbName, "");
  EXPECT_TRUE(settings->serverGiven && settings->userGiven &&
              settings->passGiven && settings->nameGiven);
}

TEST_F(Settings, PasswordFileCountsAsGiven) {
  TempFile password("s3cret\n");
  setenv("INTERCOM_DB_PASSWORD_FILE", password.path().c_str(), 1);
  std::string error;
  auto settings = loadConnectionSettings(error);
  ASSERT_TRUE(settings);
  // The fixture has cleared INTERCOM_DB_PASSWORD, so the file alone must raise this flag.
  EXPECT_TRUE(settings->passGiven);
  EXPECT_FALSE(settings->userGiven);
}

TEST_F(Settings, TimeoutsAreWholeSeconds) {
  struct Case {
    const char* text;
    bool accepted;
    unsigned seconds;
  };
  // Both sides of the upper bound are tried: 86400, one day, passes and 86401 does not. The
  // refused texts include ones strtoul would take, such as "-1", " 2" and "2s", and 99999999999,
  // which does not fit in 32 bits.
  const Case cases[] = {{"0", true, 0},         {"2", true, 2},
                        {"86400", true, 86400}, {"86401", false, 0},
                        {"", false, 0},         {"-1", false, 0},
                        {"1.5", false, 0},      {" 2", false, 0},
                        {"2s", false, 0},       {"99999999999", false, 0}};
  for (const char* name :
       {"INTERCOM_DB_READ_TIMEOUT", "INTERCOM_DB_WRITE_TIMEOUT"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + "=" + c.text);
      // Each case needs a clean environment. Without this, the last read timeout tried,
      // 99999999999, would still be set when the write timeout's turn comes, and its first case,
      // "0", would be refused for the wrong variable.
      SetUp();
      setenv(name, c.text, 1);
      std::string error;
      auto settings = loadConnectionSettings(error);
      ASSERT_EQ(bool(settings), c.accepted) << error;
      if (!c.accepted) {
        EXPECT_NE(error.find(name), std::string::npos) << error;
        continue;
      }
      const bool read = std::string(name) == "INTERCOM_DB_READ_TIMEOUT";
      EXPECT_EQ(read ? settings->readTimeout : settings->writeTimeout,
                c.seconds);
      // The timeout that was not set keeps its default, so a value stored in the wrong field shows
      // up here.
      EXPECT_EQ(read ? settings->writeTimeout : settings->readTimeout, 15u);
    }
  }
}

TEST_F(Settings, PasswordFileLosesOneTrailingNewline) {
  char path[] = "/tmp/intercom-pass-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char content[] = "pa ss\n\n";
  // sizeof counts the terminating NUL, so 8 - 1 = 7 bytes are written.
  ASSERT_EQ(write(fd, content, sizeof content - 1),
            ssize_t(sizeof content - 1));
  close(fd);
  setenv("INTERCOM_DB_PASSWORD", "ignored", 1);
  setenv("INTERCOM_DB_PASSWORD_FILE", path, 1);
  std::string error;
  auto settings = loadConnectionSettings(error);
  // Removed before the assertion, which would leave the test early and the file behind.
  unlink(path);
  ASSERT_TRUE(settings);
  // Of the two newlines only the last goes, the inner blank stays, and the file wins over the
  // "ignored" variable.
  EXPECT_EQ(settings->mainDbPass, "pa ss\n");
}

// A file of `size` bytes of 'x' at `path`.
void writeFileOfSize(const std::string& path, size_t size) {
  // The temporary stream closes at the end of this statement, so all the bytes are in the file
  // before anything reads it.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST_F(Settings, PasswordFileUpToTheLimitIsRead) {
  char folder[] = "/tmp/intercom-pass-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const std::string path = std::string(folder) + "/limit";
  // Exactly 65536 bytes, with no newline at the end to be dropped, so the password must come back
  // whole.
  writeFileOfSize(path, 64 * 1024);
  setenv("INTERCOM_DB_PASSWORD_FILE", path.c_str(), 1);
  std::string error;
  auto settings = loadConnectionSettings(error);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(settings) << error;
  EXPECT_EQ(settings->mainDbPass, std::string(64 * 1024, 'x'));
}

// Whatever is not a regular file of at most 64 KiB stops the console at once:
// one line on standard error naming the variable and the path, status 2,
// nothing on the screen, and no wait on a writer that never comes.
TEST(SettingsStartUp, PasswordFilesThatAreRefused) {
  char folder[] = "/tmp/intercom-pass-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const std::string dir = folder;
  const std::string lonelyFifo = dir + "/fifo-without-writer";
  const std::string heldFifo = dir + "/fifo-with-writer";
  ASSERT_EQ(mkfifo(lonelyFifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(heldFifo.c_str(), 0600), 0);
  // A writer that never writes: a blocking read would wait for good.
  const int writer = open(heldFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // On Linux, O_RDWR opens a FIFO without waiting for a peer; O_WRONLY with O_NONBLOCK would fail
  // while nobody reads.
  ASSERT_GE(writer, 0);
  // One byte over the limit: 65537.
  writeFileOfSize(dir + "/too-long", 64 * 1024 + 1);

  struct Case {
    std::string path;
    std::string reason;
  };
  // /proc/self/mem passes for a regular file and opens, but reading at offset 0 fails, which
  // covers an error after a successful open.
  const Case cases[] = {
      {"/nonexistent/intercom-pass", "cannot read: No such file or directory"},
      {dir, "not a regular file"},
      {lonelyFifo, "not a regular file"},
      {heldFifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {"/proc/self/mem", "cannot read: Input/output error"},
      {dir + "/too-long", "larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    // A usable password is set as well, so status 2 also shows that a refused file does not fall
    // back to it.
    ConsoleRun run = runConsole("0\n",
                                {{"INTERCOM_DB_PASSWORD_FILE", c.path},
                                 {"INTERCOM_DB_PASSWORD", "topsecret"}},
                                10);
    const double seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    EXPECT_FALSE(run.timedOut);
    EXPECT_LT(seconds, 5);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Comparing the whole text also rules out a second line or the password itself.
    EXPECT_EQ(run.err, "intercom: INTERCOM_DB_PASSWORD_FILE: " + c.path + ": " +
                           c.reason + "\n");
  }
  // Held open until the loop is done; closed sooner, the second FIFO would have no writer either.
  close(writer);
  std::filesystem::remove_all(dir);
}

TEST(SettingsStartUp, UnreadablePasswordFileStopsTheConsole) {
  ConsoleRun run = runConsole(
      "0\n", {{"INTERCOM_DB_PASSWORD_FILE", "/nonexistent/intercom-pass"},
              {"INTERCOM_DB_PASSWORD", "topsecret"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("INTERCOM_DB_PASSWORD_FILE"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("topsecret"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// Settings that a mistyped variable would quietly change stop the console
// at start instead: one line on standard error, status 2, nothing run.
TEST(SettingsStartUp, BadOptionFileOrTimeoutStopsTheConsole) {
  const std::pair<Env, const char*> cases[] = {
      {{{"INTERCOM_DB_OPTION_FILE", "/nonexistent/intercom.cnf"}},
       "INTERCOM_DB_OPTION_FILE"},
      {{{"INTERCOM_DB_READ_TIMEOUT", "soon"}}, "INTERCOM_DB_READ_TIMEOUT"},
      {{{"INTERCOM_DB_WRITE_TIMEOUT", "-3"}}, "INTERCOM_DB_WRITE_TIMEOUT"},
  };
  for (const auto& [env, name] : cases) {
    SCOPED_TRACE(name);
    // Selection 1 asks for a listing, so a console that started regardless would print something
    // and fail the empty output check.
    ConsoleRun run = runConsole("1\n0\n", env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(name), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
