// The command line: --help and --version answer and end, anything else is
// refused, and none of them reaches the database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "screens.h"
#include "support.h"
#include "version.h"

namespace {

// A listener on 127.0.0.1 that counts the connections made to it and closes
// each at once, so that a client which does connect fails fast instead of
// waiting for a server greeting.
class ConnectRecorder {
 public:
  ConnectRecorder() : socket_(listenOnLoopback(SOCK_NONBLOCK)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectRecorder() {
    stop_ = true;
    thread_.join();
    close(socket_.fd);
  }

  Env env() const { return {{"MYSQL_TCP_PORT", std::to_string(socket_.port)}}; }
  // Every connection made so far, those still waiting in the backlog
  // included: a client may have ended before the thread took its connection.
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptPending();
    return count_;
  }

 private:
  void serve() {
    // Bounded by the destructor: the flag is seen within one poll timeout.
    while (!stop_) {
      pollfd waiting{socket_.fd, POLLIN, 0};
      if (poll(&waiting, 1, 20) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        acceptPending();
      }
    }
  }
  void acceptPending() {
    for (int client;
         (client = accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++count_;
      close(client);
    }
  }

  LoopbackSocket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int count_ = 0;
};

// Input that makes the console connect at once if it ever reaches the menu.
const std::string kListing = "1\n0\n";

ConsoleRun runWith(const std::vector<std::string>& args, const Env& env) {
  return runProgram(INTERCOM_BINARY, kListing, env, 30, args);
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string text = "intercom";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

// The recorder only proves something if the console, let loose on the menu,
// does connect to it.
TEST(Arguments, WithoutArgumentsTheMenuConnectsForAListing) {
  ConnectRecorder recorder;
  ConsoleRun run = runWith({}, recorder.env());
  EXPECT_EQ(run.out, runScreen({screen::kUsersFailed}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_GE(recorder.connections(), 1);
}

TEST(Arguments, OptionsAnswerWithoutSettingsOrConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--help"}, "Usage: intercom [--help | --version]\n"},
      {{"--version"}, "intercom " INTERCOM_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    ConnectRecorder recorder;
    Env env = recorder.env();
    // Settings are not even read: a password file that would stop the menu
    // does not stop an option.
    env["INTERCOM_DB_PASSWORD_FILE"] = "/nonexistent/intercom-password";
    ConsoleRun run = runWith(c.args, env);
    EXPECT_EQ(run.out.substr(0, c.firstLine.size()), c.firstLine) << run.out;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(recorder.connections(), 0);
  }
}

TEST(Arguments, VersionNamesTheConsoleAndTheClientLibrary) {
  ConsoleRun run = runWith({"--version"}, {});
  EXPECT_EQ(run.out, std::string("intercom " INTERCOM_VERSION "\n"
                                 "MariaDB Connector/C ") +
                         mysql_get_client_info() + "\n");
}

TEST(Arguments, HelpNamesOptionsSettingsSchemaAndManual) {
  ConsoleRun run = runWith({"--help"}, {});
  for (const char* needed :
       {"  --help ", "  --version ", "INTERCOM_DB_HOST", "INTERCOM_DB_USER",
        "INTERCOM_DB_PASSWORD ", "INTERCOM_DB_PASSWORD_FILE",
        "INTERCOM_DB_NAME", "MYSQL_TCP_PORT", INTERCOM_DATA_DIR "/schema.sql\n",
        "man intercom\n"}) {
    EXPECT_NE(run.out.find(needed), std::string::npos)
        << "'" << needed << "' missing from:\n"
        << run.out;
  }
}

TEST(Arguments, AnythingElseIsRefusedOnOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"x"}, "intercom: unknown argument 'x' (see --help)\n"},
      {{""}, "intercom: unknown argument '' (see --help)\n"},
      {{"-"}, "intercom: unknown argument '-' (see --help)\n"},
      {{"--"}, "intercom: unknown argument '--' (see --help)\n"},
      {{"-h"}, "intercom: unknown argument '-h' (see --help)\n"},
      {{"--HELP"}, "intercom: unknown argument '--HELP' (see --help)\n"},
      {{"--help=yes"},
       "intercom: unknown argument '--help=yes' (see --help)\n"},
      {{"--vers"}, "intercom: unknown argument '--vers' (see --help)\n"},
      // The first wrong word is the one named.
      {{"x", "--help"}, "intercom: unknown argument 'x' (see --help)\n"},
      {{"--help", "x"}, "intercom: unexpected argument 'x' (see --help)\n"},
      {{"--version", "--help"},
       "intercom: unexpected argument '--help' (see --help)\n"},
      {{"--help", "--help", "--help"},
       "intercom: unexpected argument '--help' (see --help)\n"},
      // Control bytes could split or repaint the line; they are escaped.
      {{"a\nb\\c\x1b[2J"},
       "intercom: unknown argument 'a\\x0ab\\x5cc\\x1b[2J' (see --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    ConnectRecorder recorder;
    ConsoleRun run = runWith(c.args, recorder.env());
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(recorder.connections(), 0);
  }
}

// An answer nobody received must not end with status 0.
TEST(Arguments, UnwritableOutputFailsTheOption) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    ConsoleRun run = runProgram(
        "/bin/sh", "", {}, 30,
        {"-c", "exec \"$0\" \"$1\" >/dev/full", INTERCOM_BINARY, option});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "intercom: cannot write to standard output: No space left on "
              "device\n");
  }
}

}  // namespace
