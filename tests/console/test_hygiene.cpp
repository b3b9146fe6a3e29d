// Every connection the console opens is closed properly: after a long run of
// every kind of operation the server counts no more clients than before, and
// none that went away without saying goodbye. The counters are global, so the
// test runs on a server of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;

struct Counters {
  long threadsConnected, abortedClients, abortedConnects, connections;
};

Counters counters(MYSQL* admin) {
  auto value = [&](const char* name) {
    Rows rows =
        select(admin, std::string("SHOW GLOBAL STATUS LIKE '") + name + "'");
    if (rows.size() != 1 || !rows[0][1]) {
      ADD_FAILURE() << "no status variable " << name;
      return -1L;
    }
    return std::stol(*rows[0][1]);
  };
  return {value("Threads_connected"), value("Aborted_clients"),
          value("Aborted_connects"), value("Connections")};
}

// The server retires a closed connection's thread a moment after the client
// has gone; give it that moment, then report what it counts.
Counters settled(MYSQL* admin, long threadsConnected) {
  Counters now = counters(admin);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (now.threadsConnected != threadsConnected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = counters(admin);
  }
  return now;
}

struct Operation {
  const char* what;
  std::function<std::string(int)> input;  // from the round's first id
  int connections;                        // the console opens per call
};

TEST(Hygiene, ThousandOperationsLeaveNoConnectionBehind) {
  PrivateServer server;
  Handle admin = adminConnection(server.port(), "meubanco");
  const Counters before = counters(admin.get());

  auto n = [](int i) { return std::to_string(i); };
  // Every kind, the failing paths included: a duplicate id, an unknown user,
  // an exit of someone not in the room. Each round of the table works on
  // ids of its own, from `b` on.
  const Operation operations[] = {
      {"create", [&](int b) { return "4 " + n(b) + " u" + n(b) + " e c m\n"; },
       1},
      {"duplicate create", [&](int b) { return "4 " + n(b) + " x e c m\n"; },
       1},
      {"listing 1", [](int) { return "1\n"; }, 1},
      {"name", [&](int b) { return "5 " + n(b) + " novo\n"; }, 1},
      {"email of an unknown id",
       [&](int b) { return "6 " + n(b + 1) + " e@x\n"; }, 1},
      {"celular", [&](int b) { return "7 " + n(b) + " 99\n"; }, 1},
      {"CPF", [&](int b) { return "8 " + n(b) + " 123\n"; }, 1},
      {"entry", [&](int b) { return "9 " + n(b % 7) + " u 8\n"; }, 1},
      {"listing 2", [](int) { return "2\n"; }, 1},
      {"item 10", [&](int b) { return "10 " + n(b % 5) + " u 17\n"; }, 1},
      {"listing 3", [](int) { return "3\n"; }, 1},
  };
  const int kOperations = 1000;
  const int count = int(std::size(operations));

  InteractiveConsole console(server.env());
  console.readUntilMenu();
  long opened = 0;
  for (int i = 0; i < kOperations; ++i) {
    const Operation& op = operations[i % count];
    console.send(op.input(i - i % count));
    std::string screen = console.readUntilMenu();
    ASSERT_NE(screen.find("Connection done"), std::string::npos)
        << op.what << " did not reach the server:\n"
        << screen;
    opened += op.connections;
  }

  // While the console still runs: any connection it kept open shows here.
  Counters during = settled(admin.get(), before.threadsConnected);
  EXPECT_EQ(during.threadsConnected, before.threadsConnected);
  EXPECT_EQ(during.connections - before.connections, opened)
      << "each operation connects once, item 10 too";
  EXPECT_EQ(during.abortedClients, before.abortedClients);
  EXPECT_EQ(during.abortedConnects, before.abortedConnects);

  // And after it ended: one left open to the exit would count as aborted.
  console.send("0\n");
  ConsoleRun run = console.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  Counters after = settled(admin.get(), before.threadsConnected);
  EXPECT_EQ(after.threadsConnected, before.threadsConnected);
  EXPECT_EQ(after.connections, during.connections);
  EXPECT_EQ(after.abortedClients, before.abortedClients);
  EXPECT_EQ(after.abortedConnects, before.abortedConnects);
}

}  // namespace
