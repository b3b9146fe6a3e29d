// Test support: a database of each test's own on the private test server, and
// a way to run the real console with given input.
#pragma once

#include <mysql.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "connection.h"


// An empty option file: what the consoles and in-process settings of the
// tests read instead of the machine's option files, unless a test gives its
// own (INTERCOM_DB_OPTION_FILE).
constexpr char kNoOptionFiles[] = "/dev/null";
// Where the consoles and in-process settings of the tests explain their
// failures unless a test reads them (INTERCOM_LOG_FILE): not the machine's
// system log.
constexpr char kNoFailureLog[] = "/dev/null";

// The console's menu, as written at the start of every pass.
extern const std::string kMenu;

using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// The test server's port, from MYSQL_TCP_PORT (scripts/test.sh sets it);
// throws, saying so, when it is not set.
int testServerPort();

// An admin connection to the test server (root over 127.0.0.1, port from
// MYSQL_TCP_PORT), optionally with a database selected.
intercom::core::Handle adminConnection(const std::string& database = "");
// Runs one statement; fails the test with the server's error if refused.
void execute(MYSQL* handle, const std::string& sql);
Rows select(MYSQL* handle, const std::string& sql);

// A whole file; throws when it cannot be read.
std::string readFile(const std::string& path);

// The layouts of the room tables that sites run, oldest first:
//   bare                usuario, sala and sala_saida with their first
//                       columns alone: no key, no insert time, no history;
//                       the contract every database honours
//   roomKeys            bare, then
//                       db/migrate-add-room-keys-and-insert-times.sql
//   roomKeysAndHistory  then db/migrate-add-sala-historico.sql
//   current             db/schema.sql
enum class Layout { bare, roomKeys, roomKeysAndHistory, current };
// Its name as above, e.g. for a parameterised test's name.
const char* layoutName(Layout layout);
// How GoogleTest prints a parameter of this type.
inline void PrintTo(Layout layout, std::ostream* out) {
  *out << layoutName(layout);
}

// A fresh database, dropped when the object goes.
class TestDatabase {
 public:
  // With the shipped schema.
  TestDatabase() : TestDatabase(Layout::current) {}
  explicit TestDatabase(Layout layout);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  Layout layout() const { return layout_; }
  // Runs the migrations of db/ that take this database from its layout to
  // `later`, as a site would; current from an older layout is reached with
  // db/migrate-add-write-keys.sql.
  void migrate(Layout later);
  void exec(const std::string& sql);
  Rows rows(const std::string& sql);
  // Settings that reach this database, for in-process calls.
  intercom::core::ConnectionSettings settings() const;

 private:
  std::string name_;
  intercom::core::Handle admin_;
  Layout layout_;
};

// Environment changes for a child process: a value sets the variable, a
// nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

struct ConsoleRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
};

// How long the harness waits for a console by default: far more than any
// run takes, and well within every test's own time limit, so that a console
// that hangs fails its test with what it wrote.
constexpr double kConsoleWait = 30;

// Runs `program` with `input` on standard input, closed afterwards.
// `env` is applied to the inherited environment; `args` follow the program's
// name on its command line. A run that outlasts the timeout is killed and
// fails the test with what it wrote.
ConsoleRun runProgram(const std::string& program, const std::string& input,
                      const Env& env = {}, double timeoutSeconds = kConsoleWait,
                      const std::vector<std::string>& args = {});
// runProgram for build/intercom.
ConsoleRun runConsole(const std::string& input, const Env& env = {},
                      double timeoutSeconds = kConsoleWait);

// The screen of a run: per pass the menu, the line end after the selection
// and what the pass wrote; then the menu and line end of the closing 0.
std::string runScreen(const std::vector<std::string>& passes);
// Runs `input`, then selection 0, and checks the whole screen, a clean exit
// and a silent standard error.
void expectRun(const std::string& what, const std::string& input,
               const Env& env, const std::vector<std::string>& passes);

// The environment that points the console at `db`.
Env envFor(const TestDatabase& db);
// The environment that points the console at a port where nothing listens.
Env unreachableEnv();
// A port on 127.0.0.1 where nothing listens.
int closedPort();

// A socket listening on an ephemeral port of 127.0.0.1 (`flags` go to
// socket(), e.g. SOCK_NONBLOCK); throws when it cannot be made.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};
LoopbackSocket listenOnLoopback(int flags = 0, int backlog = 16);
// A TCP connection to `port` of 127.0.0.1, for relays between the console
// and the test server; -1 when it cannot be made.
int connectToLoopback(int port);

// A loopback port that takes connections and never says a word: a client
// that connects there waits for the server's greeting.
class SilentListener {
 public:
  SilentListener() : socket_(listenOnLoopback()) {}
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return socket_.port; }
  // The environment that points the console at this port.
  Env env() const { return {{"MYSQL_TCP_PORT", std::to_string(port())}}; }

 private:
  LoopbackSocket socket_;
};

// The whole content of a file; empty when it does not exist.
std::string fileText(const std::string& path);

// A file of the test's own with the given content, removed when the object
// goes.
class TempFile {
 public:
  explicit TempFile(const std::string& content = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  std::string text() const { return fileText(path_); }

 private:
  std::string path_;
};

// A file descriptor that reads the given bytes (NUL bytes included) and
// then the end of input, closed when the object goes.
class InputBytes {
 public:
  explicit InputBytes(const std::string& bytes);
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// An admin connection to the server on `port` of 127.0.0.1. The port is
// passed explicitly: the client library reads MYSQL_TCP_PORT only once.
intercom::core::Handle adminConnection(int port, const std::string& database = "");

// A MariaDB server of the test's own, in a temporary folder, started through
// scripts/db.sh; for tests that stop or kill the server, or that read its
// global counters, without disturbing the tests that share the test server.
// Its database meubanco holds the shipped schema. A watchdog process kills
// the server and removes its folder when this process ends without the
// destructor's cleanup (killed for its time limit, crashed).
class PrivateServer {
 public:
  // Started; `extraOptions` go to the server's command line.
  explicit PrivateServer(const std::string& extraOptions = "");
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  void start();  // the same folder and port; the data survives
  void stop();   // orderly shutdown
  void kill();   // SIGKILL, and waits until the process is gone
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The server's process id while it runs.
  pid_t pid() const;
  // The environment that points the console at this server.
  Env env() const;

 private:
  void script(const std::string& command);
  void startWatchdog();
  // Tells the watchdog that the cleanup is done, and lets it go.
  void releaseWatchdog();

  std::string dir_;
  std::string extraOptions_;
  int port_ = 0;
  int watchdog_ = -1;  // our end of the pipe the watchdog waits on
};

// The real console with its standard input kept open, for tests that feed it
// step by step and watch its screen as it goes.
class InteractiveConsole {
 public:
  explicit InteractiveConsole(const Env& env = {});
  ~InteractiveConsole();  // kills the process if it still runs
  InteractiveConsole(const InteractiveConsole&) = delete;
  InteractiveConsole& operator=(const InteractiveConsole&) = delete;

  void send(const std::string& bytes);
  // Sends `signal` to the console process.
  void signal(int signal);
  // Reads standard output until `done` holds for what arrived since the last
  // read, and returns that. Fails the test on a timeout or an early end.
  std::string readUntil(const std::function<bool(const std::string&)>& done,
                        double timeoutSeconds = kConsoleWait);
  // The usual sync point: the console has written its menu and waits.
  std::string readUntilMenu(double timeoutSeconds = kConsoleWait);
  // Closes standard input and waits for the end: the rest of standard output,
  // all of standard error and the exit status. Fails the test on a timeout.
  ConsoleRun finish(double timeoutSeconds = kConsoleWait);

 private:
  // One poll round over standard output and error; false when it timed out.
  bool pump(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_, errText_;
};
