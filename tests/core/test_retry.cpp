// Another try on a fresh connection: a read once, where nothing was done for
// certain; a write as long as the time bounds allow; always with the screen
// of a single try.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "retry.h"
#include "screens.h"
#include "in_process.h"
#include "store/statements.h"
#include "support.h"

using intercom::core::anotherTryWindow;
using intercom::core::boundWithin;
using intercom::core::ClientError;
using intercom::core::ConnectionSettings;
using intercom::core::FailedAt;
using intercom::core::Handle;
using intercom::core::outcomeUnknown;
using intercom::core::pauseBeforeTry;
using intercom::core::worthAnotherTry;
using intercom::core::worthTryingUntilTheWindowCloses;
using intercom::console::connectBoundInForce;
using intercom::console::Execution;
using intercom::console::listUserInSala;
using intercom::console::runPrepared;
using intercom::console::useConnectionSettings;
using intercom::console::userToSala;

namespace {

using namespace screen;

TEST(Retry, WhichFailuresAreWorthAnotherTry) {
  struct {
    FailedAt where;
    unsigned int error;
    bool again;
    const char* why;
  } cases[] = {
      {FailedAt::connect, 2002, true, "local socket refused"},
      {FailedAt::connect, 2003, true, "TCP connection refused"},
      {FailedAt::connect, 2006, true, "closed during the handshake"},
      {FailedAt::connect, 2013, true, "proxy with no node closed it"},
      {FailedAt::connect, 1040, true, "too many connections"},
      {FailedAt::connect, 1047, true, "cluster node not ready"},
      {FailedAt::connect, 1053, true, "server shutting down"},
      {FailedAt::connect, 1045, false, "access denied: the same again"},
      {FailedAt::connect, 1049, false, "unknown database: the same again"},
      {FailedAt::connect, 0, false, "no error number"},
      {FailedAt::statement, 1047, true, "cluster node not ready"},
      {FailedAt::statement, 1213, true, "rolled back at certification"},
      {FailedAt::statement, 1180, true, "rolled back at commit: no primary"},
      {FailedAt::statement, 2013, false, "lost after sending: unknown"},
      {FailedAt::statement, 2006, false, "gone while sending: unknown"},
      {FailedAt::statement, 1062, false, "duplicate key: the same again"},
      {FailedAt::statement, 1205, false, "lock wait: already waited"},
      {FailedAt::statement, 1146, false, "no such table"},
      {FailedAt::statement, 1406, false, "text too long"},
      {FailedAt::statement, 0, false, "no error number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worthAnotherTry(c.where, c.error), c.again)
        << (c.where == FailedAt::connect ? "connect" : "statement") << " "
        << c.error << ": " << c.why;
  }
}

// What a write that cannot be stored twice may do beyond that: be sent again
// after a lost answer, and keep trying while something that is there but not
// ready refuses it; a server that is not there at all is tried once more.
TEST(Retry, WhatAWriteMayDoMore) {
  struct {
    FailedAt where;
    unsigned int error;
    bool unknown, untilTheWindowCloses;
    const char* why;
  } cases[] = {
      {FailedAt::statement, 2013, true, false, "lost before the answer"},
      {FailedAt::statement, 2006, true, false, "gone while sending"},
      {FailedAt::statement, 1053, true, false, "shut down while running"},
      {FailedAt::statement, 1927, true, false, "connection killed"},
      {FailedAt::statement, 1213, false, true, "certification conflict"},
      {FailedAt::statement, 1047, false, true, "node not ready"},
      {FailedAt::statement, 1062, false, false, "duplicate: an answer"},
      {FailedAt::statement, 1205, false, false, "lock wait: an answer"},
      {FailedAt::connect, 2013, false, true, "proxy with no node"},
      {FailedAt::connect, 2006, false, true, "closed during the handshake"},
      {FailedAt::connect, 1040, false, true, "too many connections"},
      {FailedAt::connect, 1047, false, true, "node not ready"},
      {FailedAt::connect, 2002, false, false, "no server on the socket"},
      {FailedAt::connect, 2003, false, false, "no server on the port"},
      {FailedAt::connect, 1045, false, false, "access denied"},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.where == FailedAt::connect ? "connect " : "statement ") +
        std::to_string(c.error) + ": " + c.why;
    EXPECT_EQ(outcomeUnknown(c.where, c.error), c.unknown) << what;
    EXPECT_EQ(worthTryingUntilTheWindowCloses(c.where, c.error),
              c.untilTheWindowCloses)
        << what;
  }
}

// A later try's waits end about when the window does, and never last longer
// than the bounds set; the pauses between tries grow to a ceiling.
TEST(Retry, LaterTriesStayWithinTheWindow) {
  struct {
    unsigned configured;
    long leftMs;
    unsigned bound;
  } cases[] = {
      {15, 3000, 3}, {15, 2100, 3}, {15, 900, 1}, {15, 0, 1},
      {15, -50, 1},  {2, 3000, 2},  {0, 2500, 3}, {1, 3000, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boundWithin(c.configured, std::chrono::milliseconds(c.leftMs)),
              c.bound)
        << "bound " << c.configured << " s, " << c.leftMs << " ms left";
  const long pauses[] = {50, 50, 100, 200, 400, 400, 400};
  for (int number = 1; number <= 7; ++number)
    EXPECT_EQ(pauseBeforeTry(number).count(), pauses[number - 1])
        << "try " << number;
}

// A wait that ran out its bound is never a refusal: the window for another
// try stays under half of the shortest bound, and within 3 s.
TEST(Retry, WindowStaysUnderHalfTheShortestBound) {
  struct {
    unsigned connect, read;
    long milliseconds;
  } cases[] = {
      {15, 15, 3000}, {0, 0, 3000}, {2, 15, 1000},
      {15, 2, 1000},  {0, 4, 2000}, {1, 0, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anotherTryWindow(c.connect, c.read).count(), c.milliseconds)
        << "connect " << c.connect << " s, read " << c.read << " s";
  }
}

// A server's refusal of a prepared statement reaches the caller.
TEST(Retry, StatementErrorIsSeenAfterThePreparedStatement) {
  TestDatabase db;
  db.exec("INSERT INTO usuario (id) VALUES (7)");
  Handle handle = adminConnection(db.name());
  for (Execution how : {Execution::automatic, Execution::prepareThenExecute}) {
    ClientError error;
    EXPECT_FALSE(runPrepared(handle.get(),
                             "INSERT INTO usuario (id, nome) VALUES (7, ?)",
                             {"ana"}, how, &error));
    EXPECT_EQ(error.number, 1062u)
        << (how == Execution::automatic ? "automatic" : "prepare, execute");
  }
}

// A trigger refuses the first inserts into sala with a given error, as a
// cluster node would; a non-transactional counter survives the rollback.
void refuseFirstEntries(TestDatabase& db, unsigned int error, int times) {
  db.exec(
      "CREATE TABLE tries (n INT) ENGINE=Aria; INSERT INTO tries VALUES (0)");
  db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sala FOR EACH ROW BEGIN "
      "UPDATE tries SET n = n + 1; "
      "IF (SELECT n FROM tries) <= " +
      std::to_string(times) +
      " THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = " +
      std::to_string(error) + ", MESSAGE_TEXT = 'refused'; END IF; END");
}

TEST(Retry, RefusedStatementIsTriedAgainWithinTheWindow) {
  struct {
    unsigned int error;
    int refusals;
    bool recorded;
    int tries;  // 0: as many as the window holds
  } cases[] = {
      {1213, 1, true, 2},      // certification failure, then accepted
      {1047, 1, true, 2},      // node not ready, then ready
      {1213, 3, true, 4},      // refused three times, then accepted
      {1213, 1000, false, 0},  // refused until the window closes
      {1062, 1, false, 1},     // the same answer again: not tried
      {1205, 1, false, 1},     // a lock wait already took its time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("error " + std::to_string(c.error) + " " +
                 std::to_string(c.refusals) + " times");
    TestDatabase db;
    refuseFirstEntries(db, c.error, c.refusals);
    Env env = envFor(db);
    // A read bound of 2 s leaves a window of 1 s for the tries.
    env["INTERCOM_DB_READ_TIMEOUT"] = "2";
    const auto start = std::chrono::steady_clock::now();
    expectRun("entry", "9 7 ana 8\n", env, {entryScreen(c.recorded)});
    const Rows tries = db.rows("SELECT n FROM tries");
    if (c.tries > 0) {
      EXPECT_EQ(tries, (Rows{{std::to_string(c.tries)}}));
    } else {
      // Pauses of 50, 100, 200 and 400 ms fit in the window, a sixth try's
      // 400 ms more do not: at most five tries, fewer when each is slow.
      ASSERT_EQ(tries.size(), 1u);
      const int n = std::stoi(tries[0][0].value_or("0"));
      EXPECT_GE(n, 3);
      EXPECT_LE(n, 5);
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::seconds(5))
          << "the tries outlasted the window by far";
    }
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala"),
              (Rows{{c.recorded ? "1" : "0"}}));
  }
}

// A listener on loopback that answers each connection with an error packet
// in place of the server's greeting (or closes it at once), as a proxy or a
// busy server does, and counts the connections.
class RefusingListener {
 public:
  explicit RefusingListener(unsigned int error)
      : error_(error), socket_(listenOnLoopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingListener() {
    stop_ = true;
    thread_.join();
    close(socket_.fd);
  }
  int port() const { return socket_.port; }
  int connections() const { return connections_; }

 private:
  void serve() {
    const std::string text = "#08004refused";
    std::string packet;
    packet += '\xff';
    packet += static_cast<char>(error_ & 0xff);
    packet += static_cast<char>(error_ >> 8);
    packet += text;
    const std::string header{static_cast<char>(packet.size()), 0, 0, 0};
    while (!stop_) {
      pollfd p{socket_.fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(socket_.fd, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      if (error_ != 0) {
        const std::string bytes = header + packet;
        (void)!write(client, bytes.data(), bytes.size());
      }
      close(client);
    }
  }

  unsigned int error_;
  LoopbackSocket socket_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listing is tried once more; a write keeps trying while the window is
// open (at most five tries in a window of 1 s, see above), since a node may
// take it any moment.
TEST(Retry, RefusedConnectIsTriedAgainWithTheSameScreen) {
  struct {
    unsigned int error;  // 0: closed without a word
    int readConnections;
    bool untilTheWindowCloses;  // a write: 3 to 5 connections, else 1
  } refusals[] = {{0, 2, true},
                  {1040, 2, true},
                  {1047, 2, true},
                  {1045, 1, false},
                  {1049, 1, false}};
  struct {
    const char* what;
    std::string input;
    std::string screen;
    bool write;
  } operations[] = {
      {"listing", "1\n", kUsersFailed, false},
      {"create", "4 7 ana ana@x.br 111 911\n", kCreatePrompts + kCreateFailed,
       true},
      {"entry", "9 7 ana 8\n", kEntryPrompts, true},
      {"update", "5 7 novo\n",
       kUpdates[0].idPrompt + kUpdates[0].textPrompt + kUpdates[0].failure,
       true},
  };
  for (const auto& refusal : refusals) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(operation.what) + ", error " +
                   std::to_string(refusal.error));
      RefusingListener listener(refusal.error);
      expectRun(operation.what, operation.input,
                {{"MYSQL_TCP_PORT", std::to_string(listener.port())},
                 {"INTERCOM_DB_READ_TIMEOUT", "2"}},
                {operation.screen});
      const int connections = listener.connections();
      if (!operation.write) {
        EXPECT_EQ(connections, refusal.readConnections);
      } else if (refusal.untilTheWindowCloses) {
        EXPECT_GE(connections, 3);
        EXPECT_LE(connections, 5);
      } else {
        EXPECT_EQ(connections, 1);
      }
    }
  }
}

// A later try connects with its bounds cut to what is left of the window.
// That is no bound anyone set: the operations after keep their whole window.
TEST(Retry, ShortenedTryLeavesTheNextOperationItsWindow) {
  TestDatabase db;
  refuseFirstEntries(db, 1213, 1);
  ConnectionSettings settings = db.settings();
  settings.connectTimeout = 15;
  useConnectionSettings(settings);
  {
    CaptureStdout capture;
    userToSala(7, "ana", 8);
    EXPECT_EQ(capture.finish(), kNoticeD + kEntered);
  }
  EXPECT_EQ(db.rows("SELECT n FROM tries"), (Rows{{"2"}}));
  EXPECT_EQ(connectBoundInForce(settings), 15u);
  useConnectionSettings(ConnectionSettings{});
}

// An option file's connect-timeout shorter than the settings' bound: a
// connect that ran out that bound was a wait, not a refusal, and is not
// tried again. The library tells the bound only of a connect that succeeded,
// so the operation before makes one.
TEST(Retry, ConnectThatRanOutTheOptionFilesBoundIsNotTriedAgain) {
  TestDatabase db;
  SilentListener silent;
  TempFile reachable("[intercom]\nconnect-timeout = 2\n");
  TempFile stalled("[intercom]\nconnect-timeout = 2\nport = " +
                   std::to_string(silent.port()) + "\n");
  TempFile log;
  ConnectionSettings settings = db.settings();
  settings.failureLogFile = log.path();
  settings.optionFile = reachable.path();
  useConnectionSettings(settings);
  std::string listed;
  {
    CaptureStdout capture;
    listUserInSala();
    listed = capture.finish();
  }
  EXPECT_EQ(listed, kNoticeA + kSalaHeader);

  settings.optionFile = stalled.path();
  useConnectionSettings(settings);
  const auto start = std::chrono::steady_clock::now();
  {
    CaptureStdout capture;
    userToSala(7, "ana", 8);
  }
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  useConnectionSettings(ConnectionSettings{});

  std::istringstream lines(log.text());
  int tries = 0;
  for (std::string line; std::getline(lines, line);)
    tries += line.find("room entry failed") != std::string::npos;
  EXPECT_EQ(tries, 1) << log.text();
  // One bound of 2 s, with room for a busy machine; two tries take 4 s.
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 3.5);
}

}  // namespace
