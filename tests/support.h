// Test support: a database of each test's own on the private test server, and
// a way to run the real console with given input.
#pragma once

#include <mysql.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

// The console's menu, as written at the start of every pass.
extern const std::string kMenu;

using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// An admin connection to the test server (root over 127.0.0.1, port from
// MYSQL_TCP_PORT), optionally with a database selected.
Handle adminConnection(const std::string& database = "");
// Runs one statement; fails the test with the server's error if refused.
void execute(MYSQL* handle, const std::string& sql);
Rows select(MYSQL* handle, const std::string& sql);

// A fresh database with the shipped schema, dropped when the object goes.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  void exec(const std::string& sql);
  Rows rows(const std::string& sql);
  // Settings that reach this database, for in-process calls.
  ConnectionSettings settings() const;

 private:
  std::string name_;
  Handle admin_;
};

struct ConsoleRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
};

// Runs `program` with `input` on standard input, closed afterwards.
// `env` entries are added to (or, with a nullopt value, removed from) the
// environment.
ConsoleRun runProgram(
    const std::string& program, const std::string& input,
    const std::map<std::string, std::optional<std::string>>& env = {},
    double timeoutSeconds = 30);
// runProgram for build/intercom.
ConsoleRun runConsole(
    const std::string& input,
    const std::map<std::string, std::optional<std::string>>& env = {},
    double timeoutSeconds = 30);

// The environment that points the console at `db`.
std::map<std::string, std::optional<std::string>> envFor(
    const TestDatabase& db);
// The environment that points the console at a port where nothing listens.
std::map<std::string, std::optional<std::string>> unreachableEnv();
// A port on 127.0.0.1 where nothing listens.
int closedPort();

// Captures what an in-process operation writes to standard output.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
};
