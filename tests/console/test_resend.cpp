// A write whose answer was lost is sent again and stored once: a loopback
// proxy between the console and the test server forwards a statement and
// drops the connection before its answer (or drops it with the statement
// still in hand), and the console has to find out by itself what is true.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;
using Clock = std::chrono::steady_clock;

// Where the proxy cuts a connection whose client sent the trigger.
enum class Cut {
  // The statement reaches the server, which carries it out; its answer
  // never reaches the console.
  afterStored,
  // The statement never reaches the server.
  beforeSending,
};

// Passes bytes both ways between the console and the server on 127.0.0.1,
// one connection of the server's per connection of the console's. The first
// `cuts` connections whose client sends bytes holding `trigger` are cut as
// `how` says; for afterStored the proxy waits (at most 10 s) until
// `stored()` holds before it drops the connection, so the statement was
// carried out for certain. Everything ends with the object.
class CuttingProxy {
 public:
  // `downAfterCut`: how long the port takes no connection after a cut, as
  // when the server died with the statement and comes back.
  CuttingProxy(int serverPort, std::string trigger, Cut how,
               std::function<bool()> stored, int cuts = 1,
               std::chrono::milliseconds downAfterCut = {})
      : serverPort_(serverPort),
        trigger_(std::move(trigger)),
        how_(how),
        stored_(std::move(stored)),
        cutsLeft_(cuts),
        downAfterCut_(downAfterCut),
        socket_(listenOnLoopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    for (const Pair& pair : pairs_) {
      close(pair.client);
      close(pair.server);
    }
    if (socket_.fd >= 0) close(socket_.fd);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return socket_.port; }
  int connections() const { return connections_; }
  int cutsMade() const { return cutsMade_; }
  // A cut after the statement whose row never showed up.
  bool neverStored() const { return neverStored_; }

 private:
  struct Pair {
    int client, server;
  };

  static bool forward(int from, int to, std::string* seen = nullptr) {
    char buffer[65536];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0) return false;
    if (seen) seen->assign(buffer, size_t(got));
    return write(to, buffer, size_t(got)) == got;
  }

  int connectToServer() const { return connectToLoopback(serverPort_); }

  // Bytes from the client: forwarded, or the connection cut.
  bool fromClient(const Pair& pair) {
    char buffer[65536];
    const ssize_t got = read(pair.client, buffer, sizeof buffer);
    if (got <= 0) return false;
    const std::string bytes(buffer, size_t(got));
    const bool cut = cutsLeft_ > 0 && bytes.find(trigger_) != std::string::npos;
    if (cut && how_ == Cut::beforeSending) {
      --cutsLeft_;
      ++cutsMade_;
      return false;
    }
    if (write(pair.server, bytes.data(), bytes.size()) != got) return false;
    if (!cut) return true;
    --cutsLeft_;
    ++cutsMade_;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!stored_() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stored_()) neverStored_ = true;
    return false;
  }

  // Nothing listens on the port for a while: a connect there is refused.
  void goDown() {
    if (downAfterCut_.count() == 0) return;
    close(socket_.fd);
    socket_.fd = -1;
    std::this_thread::sleep_for(downAfterCut_);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(socket_.port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
      close(fd);
      stop_ = true;  // the test sees the console's failure
      return;
    }
    socket_.fd = fd;
  }

  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{socket_.fd, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      const size_t polled = pairs_.size();
      if (fds[0].revents) {
        const int client = accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++connections_;
          const int server = connectToServer();
          if (server >= 0)
            pairs_.push_back({client, server});
          else
            close(client);
        }
      }
      // Pairs whose either end closed (or that were cut) go, both ends.
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& pair = pairs_[i];
        bool open = true;
        if (i < polled) {
          if (fds[1 + 2 * i].revents) open = fromClient(pair);
          if (open && fds[2 + 2 * i].revents)
            open = forward(pair.server, pair.client);
        }
        if (open) {
          kept.push_back(pair);
        } else {
          // Reset rather than closed in order: as a process that died, and
          // with nothing left waiting on the port, which a later bind needs.
          const linger reset{1, 0};
          setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          close(pair.client);
          close(pair.server);
        }
      }
      pairs_ = kept;
      if (cutsMade_ > cutsSeen_) {
        cutsSeen_ = cutsMade_;
        goDown();
      }
    }
  }

  const int serverPort_;
  const std::string trigger_;
  const Cut how_;
  const std::function<bool()> stored_;
  int cutsLeft_, cutsSeen_ = 0;
  const std::chrono::milliseconds downAfterCut_;
  LoopbackSocket socket_;
  std::vector<Pair> pairs_;
  std::atomic<int> connections_{0}, cutsMade_{0};
  std::atomic<bool> neverStored_{false}, stop_{false};
  std::thread thread_;
};

int serverPort() {
  const char* port = std::getenv("MYSQL_TCP_PORT");
  return port ? std::atoi(port) : 3306;
}

// True once `sql` gives a row on `db`, asked on a connection of its own.
std::function<bool()> rowOf(const TestDatabase& db, const std::string& sql) {
  const std::string name = db.name();
  return [name, sql] {
    Handle handle = adminConnection(name);
    return !select(handle.get(), sql).empty();
  };
}

struct Check {
  std::string sql;
  Rows rows;
};

struct Case {
  const char* what;
  const char* seed;  // run first, or nullptr
  std::string input;
  std::string trigger;
  Cut cut;
  std::string storedWhen;  // afterStored: the query that finds the row
  std::string screen;
  std::vector<Check> after;
};

// A cut whenever the trigger passes.
std::function<bool()> anyTime() {
  return [] { return true; };
}

// Runs the case's input once through a proxy that cuts the answer to its
// trigger (`cut`, when `stored` says), and checks the screen, the one cut of
// a statement that reached the server, the connections the console made,
// and the rows after. Returns the failure log.
std::string runCut(const Case& c, TestDatabase& db, Cut cut,
                   std::function<bool()> stored, int connections) {
  CuttingProxy proxy(serverPort(), c.trigger, cut, std::move(stored));
  TempFile log;
  Env env = envFor(db);
  env["MYSQL_TCP_PORT"] = std::to_string(proxy.port());
  env["INTERCOM_LOG_FILE"] = log.path();
  expectRun(c.what, c.input, env, {c.screen});
  EXPECT_EQ(proxy.cutsMade(), 1);
  EXPECT_FALSE(proxy.neverStored());
  EXPECT_EQ(proxy.connections(), connections) << log.text();
  for (const Check& check : c.after)
    EXPECT_EQ(db.rows(check.sql), check.rows) << check.sql;
  return log.text();
}

const char kSala[] = "SELECT usuario, id, hora_entrada FROM sala";
const char kSaida[] = "SELECT usuario, id, horario_saida FROM sala_saida";
const char kUsers[] = "SELECT id, nome, email, CPF, celular FROM usuario";

TEST(Resend, LostAnswerIsFoundOutAndStoredOnce) {
  const std::vector<Case> cases = {
      {"entry stored, answer lost",
       nullptr,
       "9 7 ana 8",
       "INSERT INTO sala (",
       Cut::afterStored,
       "SELECT 1 FROM sala",
       entryScreen(true),
       {{kSala, {{"ana", "7", "8"}}}}},
      {"entry cut before it was sent",
       nullptr,
       "9 7 ana 8",
       "INSERT INTO sala (",
       Cut::beforeSending,
       "",
       entryScreen(true),
       {{kSala, {{"ana", "7", "8"}}}}},
      {"item 10 committed, answer lost",
       "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8), "
       "('bia', 9, 8)",
       "10 7 ana 12",
       "COMMIT",
       Cut::afterStored,
       "SELECT 1 FROM sala_saida",
       exitScreen(true),
       {{kSala, {{"bia", "9", "8"}}}, {kSaida, {{"ana", "7", "12"}}}}},
      {"item 10 cut before its commit was sent",
       "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)",
       "10 7 ana 12",
       "COMMIT",
       Cut::beforeSending,
       "",
       exitScreen(true),
       {{kSala, {}}, {kSaida, {{"ana", "7", "12"}}}}},
      {"item 10 of someone not in the room, answer lost",
       nullptr,
       "10 7 ana 12",
       "COMMIT",
       Cut::afterStored,
       "SELECT 1 FROM sala_saida",
       exitScreen(true),
       {{kSala, {}}, {kSaida, {{"ana", "7", "12"}}}}},
      {"exit record stored, answer lost",
       nullptr,
       "10 7 ana 12",
       "INSERT INTO sala_saida (",
       Cut::afterStored,
       // Within item 10's transaction the row shows only once committed:
       // the cut comes before the commit, so the retry does it all.
       "",
       exitScreen(true),
       {{kSaida, {{"ana", "7", "12"}}}}},
      {"account stored, answer lost",
       nullptr,
       "4 7 ana ana@x.br 111 911",
       "INSERT INTO usuario (",
       Cut::afterStored,
       "SELECT 1 FROM usuario",
       kCreatePrompts + kNoticeC + kCreated,
       {{kUsers, {{"7", "ana", "ana@x.br", "111", "911"}}}}},
      // The retry meets the id that someone else has: that is no copy of its
      // own, and the operator is told.
      {"account id taken, first try cut before it was sent",
       "INSERT INTO usuario VALUES (7, 'bia', 'b', '2', '9')",
       "4 7 ana ana@x.br 111 911",
       "INSERT INTO usuario (",
       Cut::beforeSending,
       "",
       kCreatePrompts + kNoticeC + kCreateFailed,
       {{kUsers, {{"7", "bia", "b", "2", "9"}}}}},
      {"update stored, answer lost",
       "INSERT INTO usuario VALUES (7, 'bia', 'b', '2', '9')",
       "5 7 novo",
       "UPDATE usuario",
       Cut::afterStored,
       "SELECT 1 FROM usuario WHERE nome = 'novo'",
       kUpdates[0].idPrompt + kUpdates[0].textPrompt + kNoticeA +
           kUpdates[0].success,
       {{kUsers, {{"7", "novo", "b", "2", "9"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDatabase db;
    if (c.seed) db.exec(c.seed);
    // A row that shows only after the commit is waited for by the commit's
    // own cut; the others are cut at once.
    const bool waits = c.cut == Cut::afterStored && !c.storedWhen.empty();
    const std::string log =
        runCut(c, db, waits ? Cut::afterStored : c.cut,
               waits ? rowOf(db, c.storedWhen) : anyTime(), 2);
    // The lost try is logged; its outcome was found out afterwards.
    EXPECT_NE(log.find("error 2013"), std::string::npos) << log;
    EXPECT_EQ(log.find("outcome unknown"), std::string::npos) << log;
  }
}

// Every answer lost until the time bounds run out: the failure line, as
// before this console tried again, the log says the outcome is unknown, and
// the write is stored once however often it was sent.
TEST(Resend, BoundsRunOutWithTheOutcomeUnknown) {
  TestDatabase db;
  CuttingProxy proxy(serverPort(), "INSERT INTO sala (", Cut::afterStored,
                     rowOf(db, "SELECT 1 FROM sala"), 1000);
  TempFile log;
  Env env = envFor(db);
  env["MYSQL_TCP_PORT"] = std::to_string(proxy.port());
  env["INTERCOM_LOG_FILE"] = log.path();
  // A read bound of 2 s leaves a window of 1 s for the tries.
  env["INTERCOM_DB_READ_TIMEOUT"] = "2";
  expectRun("entry", "9 7 ana 8", env, {entryScreen(false)});
  EXPECT_GT(proxy.cutsMade(), 2);
  EXPECT_EQ(db.rows(kSala), (Rows{{"ana", "7", "8"}}));
  const std::string text = log.text();
  ASSERT_FALSE(text.empty());
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_NE(last.find("room entry failed"), std::string::npos) << text;
  EXPECT_NE(last.find("; outcome unknown\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("outcome unknown"), text.rfind("outcome unknown"))
      << "only the last try's line says so:\n"
      << text;
}

// A server that dies with the statement in hand and is back within the
// operation's bound gives the true line, found out as above; one that stays
// down longer gives the failure line, with the outcome unknown in the log.
// Either way the entry is stored once.
TEST(Resend, ServerDownAfterTheStatementThenBack) {
  struct {
    const char* what;
    int downMs;
    bool recorded;
  } cases[] = {
      {"back within the window", 400, true},
      {"back after the window, within the bound", 1500, true},
      {"still down when the bound runs out", 2500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDatabase db;
    CuttingProxy proxy(serverPort(), "INSERT INTO sala (", Cut::afterStored,
                       rowOf(db, "SELECT 1 FROM sala"), 1,
                       std::chrono::milliseconds(c.downMs));
    TempFile log;
    Env env = envFor(db);
    env["MYSQL_TCP_PORT"] = std::to_string(proxy.port());
    env["INTERCOM_LOG_FILE"] = log.path();
    // A read bound of 2 s: a window of 1 s for the tries after a refusal,
    // and 2 s in all once a try lost its answer.
    env["INTERCOM_DB_READ_TIMEOUT"] = "2";
    expectRun("entry", "9 7 ana 8", env, {entryScreen(c.recorded)});
    EXPECT_EQ(db.rows(kSala), (Rows{{"ana", "7", "8"}}));
    const std::string text = log.text();
    EXPECT_NE(text.find("error 2002: Can't connect"), std::string::npos)
        << "no try met the port closed:\n"
        << text;
    EXPECT_EQ(text.find("; outcome unknown") != std::string::npos, !c.recorded)
        << text;
  }
}

// On a table without write keys nothing tells a second copy from the
// first: a write whose answer was lost is not sent again. The screen is the
// failure line, as before the keys; the log says the outcome is unknown and
// which migration adds the key; the row is stored once.
TEST(Resend, WriteWithoutKeyIsNotSentAgain) {
  // The trigger is in the statement without a key only.
  const Case cases[] = {
      {"entry stored, answer lost",
       nullptr,
       "9 7 ana 8",
       "hora_entrada) VALUES",
       Cut::afterStored,
       "SELECT 1 FROM sala",
       entryScreen(false),
       {{kSala, {{"ana", "7", "8"}}}}},
      {"entry cut while it was sent",
       nullptr,
       "9 7 ana 8",
       "hora_entrada) VALUES",
       Cut::beforeSending,
       "",
       entryScreen(false),
       {{kSala, {}}}},
      {"account stored, answer lost",
       nullptr,
       "4 7 ana ana@x.br 111 911",
       "celular) VALUES",
       Cut::afterStored,
       "SELECT 1 FROM usuario",
       kCreatePrompts + kNoticeC + kCreateFailed,
       {{kUsers, {{"7", "ana", "ana@x.br", "111", "911"}}}}},
      {"item 10 committed, answer lost",
       "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)",
       "10 7 ana 12",
       "COMMIT",
       Cut::afterStored,
       "SELECT 1 FROM sala_saida",
       exitScreen(false),
       {{kSala, {}}, {kSaida, {{"ana", "7", "12"}}}}},
  };
  for (Layout layout : {Layout::bare, Layout::roomKeysAndHistory}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(layoutName(layout)) + ": " + c.what);
      TestDatabase db(layout);
      if (c.seed) db.exec(c.seed);
      const std::string text = runCut(
          c, db, c.cut,
          c.storedWhen.empty() ? anyTime() : rowOf(db, c.storedWhen), 1);
      EXPECT_NE(text.find("has no column chave_escrita"), std::string::npos)
          << text;
      EXPECT_NE(text.find("migrate-add-write-keys.sql"), std::string::npos)
          << text;
      EXPECT_NE(text.find("; outcome unknown\n"), std::string::npos) << text;
    }
  }
}

// A first try held up longer than the window (here behind a table lock)
// whose connection is then lost still gets its second try, with what is
// left of the operation's bound: the success line, within the bound. On a
// table without keys, once the console knows it, it does not.
TEST(Resend, LongWaitThenLostConnectionGetsItsSecondTry) {
  struct {
    Layout layout;
    const char* input;    // the operation held up by the lock
    const char* waiting;  // what its statement holds, in the process list
    std::string screen;
    std::vector<Check> after;
  } cases[] = {
      {Layout::current,
       "10 7 ana 12\n",
       "DELETE FROM sala",
       exitScreen(true),
       {{kSala, {}}, {kSaida, {{"ana", "7", "12"}}}}},
      {Layout::current,
       "9 8 bia 9\n",
       "INSERT INTO sala",
       entryScreen(true),
       {{kSala, {{"ana", "7", "8"}, {"bia", "8", "9"}}}}},
      {Layout::bare,
       "9 8 bia 9\n",
       "INSERT INTO sala",
       entryScreen(false),
       {{kSala, {{"ana", "7", "8"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(layoutName(c.layout)) + ": " + c.input);
    TestDatabase db(c.layout);
    TempFile log;
    Env env = envFor(db);
    env["INTERCOM_LOG_FILE"] = log.path();
    InteractiveConsole console(env);
    console.readUntilMenu();
    // An entry first, so that the console knows the table's layout.
    console.send("9 7 ana 8\n");
    EXPECT_EQ(console.readUntilMenu(), "\n" + entryScreen(true) + kMenu);

    Handle locker = adminConnection(db.name());
    execute(locker.get(), "LOCK TABLES sala WRITE");
    const auto start = Clock::now();
    console.send(c.input);
    // The statement waits on the lock past the window; then its
    // connection dies.
    Handle killer = adminConnection(db.name());
    std::string id;
    for (int i = 0; i < 200 && (id.empty() ||
                                Clock::now() - start < std::chrono::seconds(4));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Rows found = select(
          killer.get(),
          "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
              db.name() + "' AND ID <> CONNECTION_ID() AND INFO LIKE '%" +
              c.waiting + "%'");
      if (!found.empty()) id = *found[0][0];
    }
    ASSERT_FALSE(id.empty()) << "the statement never waited on the lock";
    execute(killer.get(), "KILL CONNECTION " + id);
    execute(locker.get(), "UNLOCK TABLES");
    const std::string screen = console.readUntilMenu(20);
    const double waited =
        std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(screen, "\n" + c.screen + kMenu) << log.text();
    // The default bounds: 15 s for the whole operation.
    EXPECT_LT(waited, 15) << log.text();
    console.send("0\n");
    EXPECT_EQ(console.finish().status, 0);
    for (const Check& check : c.after)
      EXPECT_EQ(db.rows(check.sql + " ORDER BY id"), check.rows) << check.sql;
    const std::string text = log.text();
    EXPECT_EQ(text.find("; outcome unknown") != std::string::npos,
              c.layout == Layout::bare)
        << text;
    // Once per process, however many writes went without the key.
    const std::string missing = "table sala has no column chave_escrita";
    const size_t first = text.find(missing);
    EXPECT_EQ(first != std::string::npos, c.layout == Layout::bare) << text;
    if (first != std::string::npos) {
      EXPECT_EQ(text.find(missing, first + 1), std::string::npos) << text;
    }
  }
}

}  // namespace
