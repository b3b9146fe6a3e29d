// Every wait on the server or the network is bounded: a silent listener, a
// port whose packets are dropped, a frozen server and a locked table each end
// in the operation's failure behaviour within the bound, and the menu goes
// on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;
using Clock = std::chrono::steady_clock;

// The short bounds the tests run with: 2 s for each wait, so the server's
// lock waits end after 1 s.
constexpr double kBound = 2;
// What a run may take beyond its bound: a process start, a connect, the
// screen.
constexpr double kMargin = 2;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The option file and variables that set the short bounds, and a failure log
// to read.
struct ShortBounds {
  TempFile options{"[intercom]\nconnect-timeout=2\n"};
  TempFile log;
  Env env(Env more = {}) const {
    more["INTERCOM_DB_OPTION_FILE"] = options.path();
    more["INTERCOM_DB_READ_TIMEOUT"] = "2";
    more["INTERCOM_DB_WRITE_TIMEOUT"] = "2";
    more["INTERCOM_LOG_FILE"] = log.path();
    return more;
  }
};

struct Case {
  const char* what;
  std::string input;
  std::string screen;  // between the selection's line end and the menu
};

// What each kind of operation writes when it cannot connect.
const std::vector<Case>& unreachableCases() {
  static const std::vector<Case> cases = {
      {"listing", "1\n", kUsersFailed},
      {"update", "5 7 novo\n",
       kUpdates[0].idPrompt + kUpdates[0].textPrompt + kUpdates[0].failure},
      {"entry", "9 7 ana 8\n", kEntryPrompts},
      {"item 10", "10 7 ana 9\n", kExitPrompts},
  };
  return cases;
}

void expectBoundedFailure(const Case& c, const Env& env, double bound) {
  SCOPED_TRACE(c.what);
  const auto start = Clock::now();
  // The menu goes on: a listing after the failed operation still answers.
  ConsoleRun run = runConsole(c.input + "0\n", env, bound + 30);
  const double took = secondsSince(start);
  EXPECT_EQ(run.out, kMenu + "\n" + c.screen + kMenu + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_LT(took, bound + kMargin) << "the wait was not bounded";
  // Ended by the bound, not by a refusal that came early.
  EXPECT_GE(took, bound - 0.1);
}

TEST(Timeouts, SilentListenerEndsWithinTheBound) {
  SilentListener listener;
  ShortBounds bounds;
  for (const Case& c : unreachableCases())
    expectBoundedFailure(c, bounds.env(listener.env()), kBound);
  // Each failure says why, in the log.
  const std::string log = bounds.log.text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
            long(unreachableCases().size()))
      << log;
  EXPECT_NE(log.find("room entry failed"), std::string::npos) << log;
}

// Input typed ahead is read without a flush, but a connect that waits does
// not keep the screen back: the prompts answered so far are on it.
TEST(Timeouts, ScreenIsWholeWhileAConnectWaits) {
  SilentListener listener;
  InteractiveConsole console(listener.env());
  console.readUntilMenu();
  console.send("9 7 ana 8\n9 8 bia 8\n");
  const std::string shown = "\n" + kEntryPrompts;
  // The connect waits up to the default bound of 15 s.
  EXPECT_EQ(
      console.readUntil(
          [&](const std::string& text) { return text.size() >= shown.size(); },
          5),
      shown);
}

// Nothing set: the default bound of 15 s holds.
TEST(Timeouts, DefaultBoundHolds) {
  SilentListener listener;
  expectBoundedFailure(unreachableCases()[0], listener.env(), 15);
}

// A network namespace of the test's own whose loopback drops every packet
// (a queue that holds none: kernels without tc's classifiers and actions
// cannot single out one port), so that a connect to any port of it goes
// unanswered; removed when the object goes.
class DroppingNamespace {
 public:
  DroppingNamespace() : name_("intercom-drop-" + std::to_string(getpid())) {
    ready_ = run("ip netns add " + name_) &&
             run("ip -n " + name_ + " link set lo up") &&
             run("ip netns exec " + name_ +
                 " tc qdisc add dev lo root pfifo limit 0");
  }
  ~DroppingNamespace() { run("ip netns del " + name_); }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string name_;
  bool ready_ = false;
};

TEST(Timeouts, DroppedPacketsEndWithinTheBound) {
  const int port = closedPort();
  DroppingNamespace ns;
  if (!ns.ready())
    GTEST_SKIP() << "this machine cannot make a network namespace with a "
                    "queue that drops (ip netns, tc; needs root)";
  ShortBounds bounds;
  const Env env = bounds.env({{"MYSQL_TCP_PORT", std::to_string(port)}});
  for (const Case& c : unreachableCases()) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    ConsoleRun run =
        runProgram("/usr/bin/env", c.input + "0\n", env, 30,
                   {"ip", "netns", "exec", ns.name(), INTERCOM_BINARY});
    const double took = secondsSince(start);
    EXPECT_EQ(run.out, kMenu + "\n" + c.screen + kMenu + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_LT(took, kBound + kMargin);
    EXPECT_GE(took, kBound - 0.1) << "the connect was refused, not dropped";
  }
}

// Polls `sql` on `handle` until it returns a row, for at most 10 s.
bool waitForRow(MYSQL* handle, const std::string& sql) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (!select(handle, sql).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// SIGCONT for a server the test stopped, whatever happens to the test.
struct Frozen {
  pid_t pid;
  explicit Frozen(pid_t server) : pid(server) { kill(pid, SIGSTOP); }
  ~Frozen() { thaw(); }
  void thaw() {
    if (pid > 0) kill(pid, SIGCONT);
    pid = -1;
  }
};

TEST(Timeouts, ServerFrozenInTheMiddleOfAListing) {
  PrivateServer server;
  {
    Handle admin = adminConnection(server.port(), "meubanco");
    execute(admin.get(),
            "INSERT INTO usuario (id, nome, email, CPF, celular) SELECT seq, "
            "REPEAT('n', 150), 'e', 'c', 'p' FROM seq_1_to_200000");
  }
  ShortBounds bounds;
  InteractiveConsole console(bounds.env(server.env()));
  console.readUntilMenu();
  console.send("1\n");
  // Rows are arriving; far more are still to come when the server stops.
  const std::string head = "\n" + kNoticeA + kUsersHeader;
  std::string screen = console.readUntil([&](const std::string& text) {
    return text.size() > head.size() + 100 * 1000;
  });
  Frozen frozen(server.pid());
  const auto start = Clock::now();
  screen += console.readUntil(
      [](const std::string& text) {
        return text.size() >= kMenu.size() &&
               text.compare(text.size() - kMenu.size(), kMenu.size(), kMenu) ==
                   0;
      },
      kBound + 10);
  const double took = secondsSince(start);
  frozen.thaw();
  EXPECT_LT(took, kBound + kMargin);
  const std::string tail = kUsersFailed + kMenu;
  ASSERT_GE(screen.size(), tail.size());
  EXPECT_EQ(screen.substr(0, head.size()), head);
  EXPECT_EQ(screen.substr(screen.size() - tail.size()), tail)
      << "a cut listing must end in its failure line";
  EXPECT_LT(std::count(screen.begin(), screen.end(), '\n'), 200000);

  console.send("0\n");
  ConsoleRun run = console.finish();
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(bounds.log.text().find("listing usuario failed"), std::string::npos)
      << bounds.log.text();
}

// The entry waits on a locked table inside the server when the server
// freezes: the console gives up after its read timeout, and the statement,
// whose lock wait ends before that, never lands even once the server thaws
// and the lock goes.
TEST(Timeouts, ServerFrozenInTheMiddleOfARoomEntry) {
  PrivateServer server;
  Handle locker = adminConnection(server.port(), "meubanco");
  Handle watcher = adminConnection(server.port(), "meubanco");
  execute(locker.get(), "LOCK TABLES sala WRITE");
  ShortBounds bounds;
  // A longer read timeout, so that the server is surely frozen while its
  // lock wait (read timeout - 2 s) still runs.
  Env env = bounds.env(server.env());
  env["INTERCOM_DB_READ_TIMEOUT"] = "4";
  InteractiveConsole console(env);
  console.readUntilMenu();
  console.send("9 1 ana 8\n");
  const std::string waiting =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
      "'%INSERT INTO sala %' AND STATE LIKE 'Waiting for table metadata%'";
  ASSERT_TRUE(waitForRow(watcher.get(), waiting));
  Frozen frozen(server.pid());
  const auto start = Clock::now();
  EXPECT_EQ(console.readUntilMenu(4 + 10), "\n" + entryScreen(false) + kMenu);
  const double took = secondsSince(start);
  frozen.thaw();
  EXPECT_LT(took, 4 + kMargin);
  // The statement ends in the server on its own bound; only then the lock
  // goes.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!select(watcher.get(), waiting).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  execute(locker.get(), "UNLOCK TABLES");
  EXPECT_EQ(select(watcher.get(), "SELECT usuario, id FROM sala"), Rows{});

  console.send("0\n");
  ConsoleRun run = console.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// Another session holds a table the operation needs: the server gives up
// its lock wait before the console gives up its read, the operation fails
// and leaves nothing behind once the lock goes.
TEST(Timeouts, LockedTableEndsWithinTheBound) {
  struct LockCase {
    const char* table;
    Case operation;
    const char* check;  // rows that must read so after the lock goes
    Rows rows;
  };
  const LockCase cases[] = {
      {"sala",
       {"entry", "9 7 ana 8\n", entryScreen(false)},
       "SELECT usuario, id, hora_entrada FROM sala ORDER BY id",
       {{"bia", "8", "8"}}},
      {"sala",
       {"listing 2", "2\n", kNoticeA + kUsersFailed},
       "SELECT usuario, id, hora_entrada FROM sala ORDER BY id",
       {{"bia", "8", "8"}}},
      {"sala_saida",
       {"item 10", "10 8 bia 9\n", exitScreen(false)},
       "SELECT usuario, id, hora_entrada FROM sala ORDER BY id",
       {{"bia", "8", "8"}}},
      {"sala_saida",
       {"item 10, no exit recorded", "10 8 bia 9\n", exitScreen(false)},
       "SELECT usuario, id, horario_saida FROM sala_saida",
       {}},
      {"usuario",
       {"update", "5 7 novo\n",
        kUpdates[0].idPrompt + kUpdates[0].textPrompt + kNoticeA +
            kUpdates[0].failure},
       "SELECT id, nome FROM usuario",
       {{"7", "ana"}}},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation.what) + " with " + c.table +
                 " locked");
    TestDatabase db;
    db.exec(
        "INSERT INTO usuario (id, nome, email, CPF, celular) VALUES "
        "(7, 'ana', 'a@x', '1', '9')");
    db.exec(
        "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('bia', 8, 8)");
    db.exec(std::string("LOCK TABLES ") + c.table + " WRITE");
    ShortBounds bounds;
    const auto start = Clock::now();
    ConsoleRun run =
        runConsole(c.operation.input + "0\n", bounds.env(envFor(db)));
    const double took = secondsSince(start);
    db.exec("UNLOCK TABLES");
    EXPECT_EQ(run.out, kMenu + "\n" + c.operation.screen + kMenu + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_LT(took, kBound + kMargin);
    EXPECT_EQ(db.rows(c.check), c.rows);
    // The server's own lock wait ended it, not the client's read.
    EXPECT_NE(bounds.log.text().find("error 1205: Lock wait timeout"),
              std::string::npos)
        << bounds.log.text();
  }
}

// The server's lock waits end before the console stops reading: the read
// bound less 2 s, but never under 1 s, however short the read bound. The
// watcher sees how long the server kept the statement waiting.
TEST(Timeouts, ServerLockWaitFollowsTheReadBound) {
  struct {
    unsigned readBound;
    double serverWait;  // seconds
  } cases[] = {{1, 1}, {2, 1}, {4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("read bound " + std::to_string(c.readBound) + " s");
    TestDatabase db;
    Handle locker = adminConnection(db.name());
    execute(locker.get(), "LOCK TABLES sala WRITE");
    ShortBounds bounds;
    Env env = bounds.env(envFor(db));
    env["INTERCOM_DB_READ_TIMEOUT"] = std::to_string(c.readBound);
    InteractiveConsole console(env);
    console.readUntilMenu();
    console.send("9 7 ana 8\n");
    const std::string waiting =
        "SELECT TIME_MS FROM information_schema.PROCESSLIST WHERE DB = '" +
        db.name() +
        "' AND INFO LIKE '%INSERT INTO sala %' AND STATE LIKE 'Waiting for "
        "table metadata%'";
    // The longest wait seen while the statement is there; polled every
    // 20 ms, for at most 15 s.
    bool seen = false;
    double longest = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      const Rows rows = db.rows(waiting);
      if (rows.empty() && seen) break;
      for (const Row& row : rows) {
        seen = true;
        longest = std::max(longest, std::stod(row.at(0).value()) / 1000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << "the entry never waited for the lock";
    EXPECT_GE(longest, c.serverWait - 0.1);
    EXPECT_LT(longest, c.serverWait + 0.5);
    EXPECT_EQ(console.readUntilMenu(), "\n" + entryScreen(false) + kMenu);
    execute(locker.get(), "UNLOCK TABLES");
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala"), (Rows{{"0"}}));
    console.send("0\n");
    ConsoleRun run = console.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

// While a statement waits on the server, everything up to the connection
// notice is on the screen: the operator sees the console connected and
// waiting, not a screen that stopped at some earlier line.
TEST(Timeouts, ScreenIsWholeWhileAStatementWaits) {
  TestDatabase db;
  Handle locker = adminConnection(db.name());
  execute(locker.get(), "LOCK TABLES sala WRITE");
  InteractiveConsole console(envFor(db));
  console.readUntilMenu();
  console.send("9 7 ana 8\n");
  const std::string shown = "\n" + kEntryPrompts + kNoticeD;
  // The statement waits for the lock for as long as the test keeps it.
  EXPECT_EQ(
      console.readUntil(
          [&](const std::string& text) { return text.size() >= shown.size(); },
          5),
      shown);
  execute(locker.get(), "UNLOCK TABLES");
  EXPECT_EQ(console.readUntilMenu(), kEntered + kMenu);
  console.send("0\n");
  ConsoleRun run = console.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// A relay on loopback between the console and the test server that stops
// reading from the console once some 100 KB have passed, as a stalled
// network does: the console's writes fill the socket's buffers and wait.
class StallingRelay {
 public:
  explicit StallingRelay(int serverPort)
      : serverPort_(serverPort), socket_(listenOnLoopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingRelay() {
    stop_ = true;
    thread_.join();
    close(socket_.fd);
  }
  int port() const { return socket_.port; }

 private:
  static constexpr std::size_t kPassed = 100 * 1000;

  void serve() {
    int client = -1, server = -1;
    std::size_t passed = 0;
    // Bounded whatever the console does: the test's own bound is far less.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!stop_ && Clock::now() < deadline) {
      if (client < 0) {
        pollfd p{socket_.fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        client = accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        server = connectToServer();
        continue;
      }
      pollfd p[2] = {{server, POLLIN, 0},
                     {client, short(passed < kPassed ? POLLIN : 0), 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP)) && !pass(server, client, nullptr))
        break;
      if ((p[1].revents & (POLLIN | POLLHUP)) && !pass(client, server, &passed))
        break;
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  int connectToServer() const {
    const int fd = connectToLoopback(serverPort_);
    if (fd < 0) ADD_FAILURE() << "the relay cannot reach the test server";
    return fd;
  }

  // Moves what `from` has to `to`; false when either end is gone.
  static bool pass(int from, int to, std::size_t* passed) {
    char buffer[16384];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (passed) *passed += std::size_t(n);
    return write(to, buffer, std::size_t(n)) == n;
  }

  int serverPort_;
  LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An update carrying a name of several megabytes through a relay that
// stalls: only the write bound can end the wait (the read bound is far
// longer, and nothing is read while the statement is being sent).
TEST(Timeouts, StalledWriteEndsWithinTheWriteBound) {
  TestDatabase db;
  db.exec(
      "INSERT INTO usuario (id, nome, email, CPF, celular) VALUES "
      "(7, 'ana', 'a@x', '1', '9')");
  StallingRelay relay(testServerPort());
  ShortBounds bounds;
  Env env = bounds.env(envFor(db));
  env["MYSQL_TCP_PORT"] = std::to_string(relay.port());
  env["INTERCOM_DB_READ_TIMEOUT"] = "60";
  // More than the socket buffers on both sides of the relay can hold.
  const std::string name(16 * 1000 * 1000, 'n');
  const Case update{"update with a name of 16 MB", "5 7 " + name + "\n",
                    kUpdates[0].idPrompt + kUpdates[0].textPrompt + kNoticeA +
                        kUpdates[0].failure};
  expectBoundedFailure(update, env, kBound);
  EXPECT_EQ(db.rows("SELECT nome FROM usuario"), (Rows{{"ana"}}));
  EXPECT_NE(bounds.log.text().find("change nome failed"), std::string::npos)
      << bounds.log.text();
}

}  // namespace
