// Where the connection settings come from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "database.h"
#include "support.h"

namespace {

// Each variable the tests here set must be listed, or its value would leak into the next test; one
// inherited from the shell would upset the defaults test.
const char* const kVariables[] = {"INTERCOM_DB_HOST", "INTERCOM_DB_USER",
                                  "INTERCOM_DB_PASSWORD", "INTERCOM_DB_NAME",
                                  "INTERCOM_DB_PASSWORD_FILE"};

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  // Clears again rather than restoring earlier values, so whatever the shell had set is gone for
  // the rest of the process.
  void TearDown() override { SetUp(); }
};

TEST_F(Settings, DefaultsWhenUnset) {
  std::string error;
  auto settings = loadConnectionSettings(error);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mainServer, "127.0.0.1");
  EXPECT_EQ(settings->mainDbUser, "root");
  EXPECT_EQ(settings->mainDbPass, "");
  EXPECT_EQ(settings->mainDbName, "meubanco");
}

TEST_F(Settings, SetValuesWinEvenWhenEmpty) {
  setenv("INTERCOM_DB_HOST", "db.local", 1);
  // Set but empty differs from unset: the user must come back as "" here, not as the default root.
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
}

TEST_F(Settings, PasswordFileLosesOneTrailingNewline) {
  char path[] = "/tmp/intercom-pass-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char content[] = "pa ss\n\n";
  // sizeof counts the closing NUL, so one is taken off: 7 bytes are written, and the 6 of "pa
  // ss\n" are expected back.
  ASSERT_EQ(write(fd, content, sizeof content - 1),
            ssize_t(sizeof content - 1));
  close(fd);
  // With both variables set, the file's content must win over this value.
  setenv("INTERCOM_DB_PASSWORD", "ignored", 1);
  setenv("INTERCOM_DB_PASSWORD_FILE", path, 1);
  std::string error;
  auto settings = loadConnectionSettings(error);
  // Removed before the assertions, which could leave the test early and the file behind.
  unlink(path);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mainDbPass, "pa ss\n");
}

TEST(SettingsStartUp, UnreadablePasswordFileStopsTheConsole) {
  ConsoleRun run = runConsole(
      "0\n", {{"INTERCOM_DB_PASSWORD_FILE", "/nonexistent/intercom-pass"},
              {"INTERCOM_DB_PASSWORD", "topsecret"}});
  // Start-up must fail before any menu is printed, even though a usable password is also set.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("INTERCOM_DB_PASSWORD_FILE"), std::string::npos)
      << run.err;
  // The message names the variable at fault but must not reveal the password; one line end means a
  // single line of output.
  EXPECT_EQ(run.err.find("topsecret"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
