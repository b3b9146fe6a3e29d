// Connections whose life goes wrong somewhere: a viewer that leaves before
// the past it asked for is read, a connection whose session cannot be made,
// and an event write whose deadline runs out just as it ends. Each is
// provoked through the board's test hooks (src/board/common/test_hooks.h); in the
// ThreadSanitizer build (scripts/test.sh) the first one also shows whether a
// session ever ends off the I/O thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board_support.h"

namespace {

using Clock = std::chrono::steady_clock;

#ifdef INTERCOM_TEST_HOOKS
#define NEEDS_TEST_HOOKS()
#else
#define NEEDS_TEST_HOOKS() \
  GTEST_SKIP() << "needs a build with INTERCOM_TEST_HOOKS"
#endif

// A gauge or counter of /metrics; -1 when it is not there.
long long metric(int port, const std::string& name) {
  const std::string body = httpGet(port, "/metrics").body;
  const std::string line = "\n" + name + " ";
  const size_t at = body.find(line);
  return at == std::string::npos ? -1
                                 : std::atoll(body.c_str() + at + line.size());
}

Env withHook(const TestDatabase& db, const char* name, const char* value) {
  Env env = envFor(db);
  env[name] = value;
  return env;
}

// Waits until the metric reads `wanted` (true) or 10 s pass.
bool metricBecomes(int port, const std::string& name, long long wanted) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (metric(port, name) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

const char kPastRoom[] =
    "GET /api/room?at=2026-01-01T00:00:00Z HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The history thread lingers after each answer it hands over, as a thread
// the system put aside would, while the viewers who asked are gone and the
// I/O thread serves others. The sessions that waited must end on the I/O
// thread all the same (the ThreadSanitizer build reports it otherwise), and
// give back their places.
TEST(BoardLifetimes, ViewersGoneBeforeThePastIsReadLeaveCleanly) {
  NEEDS_TEST_HOOKS();
  TestDatabase db;
  BoardServer board(withHook(db, "INTERCOM_TEST_HISTORY_LINGER_MS", "300"),
                    {"--poll-interval", "0.1"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  for (int viewer = 0; viewer < 3; ++viewer) {
    HttpConnection leaving(board.port());
    ASSERT_TRUE(leaving.send(kPastRoom));
  }
  // Meanwhile the I/O thread takes connections, opens and closes a stream,
  // and counts, all of which a session's end touches too.
  const auto start = Clock::now();
  int served = 0;
  while (Clock::now() - start < std::chrono::milliseconds(1500)) {
    HttpConnection stream(board.port());
    stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string seen;
    if (stream.waitFor("event: status", 5, seen)) ++served;
    EXPECT_EQ(httpGet(board.port(), "/api/status").status, 200);
  }
  EXPECT_GT(served, 0);
  // Only the connection that asks is left.
  EXPECT_TRUE(metricBecomes(board.port(), "intercom_board_connections", 1));
  EXPECT_TRUE(metricBecomes(board.port(), "intercom_board_event_streams", 0));
  // The reader still answers whoever stays.
  HttpConnection staying(board.port());
  staying.send(kPastRoom);
  const HttpResponse past = staying.receive();
  EXPECT_EQ(past.status, 200);
  EXPECT_NE(past.body.find("\"in_room\":[]"), std::string::npos) << past.body;
}

// The second connection's session throws as it is made: that connection is
// closed, the board goes on, and its place under the cap is free again.
TEST(BoardLifetimes, ConnectionWhoseSessionFailsGivesBackItsPlace) {
  NEEDS_TEST_HOOKS();
  TestDatabase db;
  BoardServer board(withHook(db, "INTERCOM_TEST_FAIL_SESSION", "2"));
  ASSERT_NE(board.port(), 0);
  // The first connection: held open, a place taken.
  HttpConnection held(board.port());
  held.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(held.receive().status, 200);
  {
    HttpConnection failing(board.port());
    failing.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(failing.receive(5).status, 0);
    EXPECT_TRUE(failing.closedWithin(5));
  }
  // The held one and the one asking; the failed one counts no more.
  EXPECT_EQ(metric(board.port(), "intercom_board_connections"), 2);
  held.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(held.receive().status, 200);
  EXPECT_NE(board.stderrText().find("a connection dropped: test fault"),
            std::string::npos)
      << board.stderrText();
}

// With an event's deadline of no time at all, every deadline runs out by
// the time the I/O thread next looks, which is after the write itself has
// ended (a write to a reader that keeps up ends at once). Such a stale
// deadline must not close the stream: it keeps getting every change.
TEST(BoardLifetimes, DeadlineThatRunsOutAfterItsWriteEndedKeepsTheStream) {
  NEEDS_TEST_HOOKS();
  TestDatabase db;
  BoardServer board(withHook(db, "INTERCOM_TEST_WRITE_DEADLINE_MS", "0"),
                    {"--poll-interval", "0.1"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  HttpConnection reader(board.port());
  reader.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(reader.waitFor("event: status", 5, seen)) << seen;
  for (int change = 1; change <= 10; ++change) {
    SCOPED_TRACE("change " + std::to_string(change));
    db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('n', 1, " +
            std::to_string(change) + ")");
    ASSERT_TRUE(reader.waitFor("\"hour\":" + std::to_string(change) + ",", 5,
                               seen))
        << seen;
  }
  EXPECT_EQ(metric(board.port(), "intercom_board_event_streams"), 1);
}

}  // namespace
