// The board's bounds: a request whose headers are too long, one with a body,
// a client that trickles a byte every few seconds and one that sits idle are
// all closed, while another client is answered at once all along.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class BoardBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = std::make_unique<BoardServer>(envFor(db_));
    ASSERT_NE(board_->port(), 0);
    ASSERT_TRUE(board_->waitForDatabase("ok"));
  }
  TestDatabase db_;
  std::unique_ptr<BoardServer> board_;
};

TEST_F(BoardBounds, OversizedOrBodiedRequestsAreRefusedAndClosed) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a 9 KiB header",
       "GET /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') +
           "\r\n\r\n",
       431},
      {"a 9 KiB request line",
       "GET /api/room?" + std::string(9000, 'a') +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       431},
      {"many small headers",
       [] {
         std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 1200; ++i)
           r += "X-" + std::to_string(i) + ": y\r\n";
         return r + "\r\n";
       }(),
       431},
      {"a body over 16 KiB, announced",
       "POST /api/musters HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16385\r\n\r\n",
       413},
      {"a body over 16 KiB, sent",
       "POST /api/musters HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
       "16385\r\n\r\n" +
           std::string(16385, '{'),
       413},
      {"a chunked body over 16 KiB",
       "POST /api/musters HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked"
       "\r\n\r\n2001\r\n" +
           std::string(0x2001, 'a') + "\r\n2000\r\n" +
           std::string(0x2000, 'a') + "\r\n0\r\n\r\n",
       413},
      {"garbage", "HELLO THERE\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection connection(board_->port());
    connection.send(c.request);
    const HttpResponse response = connection.receive(5);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
    EXPECT_TRUE(connection.closedWithin(5));
  }
  EXPECT_EQ(httpGet(board_->port(), "/api/room").status, 200);
}

TEST_F(BoardBounds, TricklingAndIdleClientsAreClosedWithoutHoldingUpOthers) {
  const auto start = Clock::now();
  HttpConnection trickle(board_->port());
  HttpConnection idle(board_->port());
  // A keep-alive client that asked once and then says nothing.
  idle.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.receive().status, 200);

  std::atomic<bool> done{false};
  double slowest = 0;
  int answered = 0;
  std::thread other([&] {
    while (!done && Clock::now() - start < std::chrono::seconds(20)) {
      const auto asked = Clock::now();
      if (httpGet(board_->port(), "/api/room").status == 200) ++answered;
      slowest = std::max(
          slowest, std::chrono::duration<double>(Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const std::string request = "GET /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  bool closed = false;
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    if (!trickle.send(request.substr(i, 1))) break;
    closed = trickle.closedWithin(3);
  }
  const double trickleSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  const bool idleClosed = idle.closedWithin(5);
  done = true;
  other.join();
  EXPECT_TRUE(closed) << "a byte every 3 s kept the connection";
  EXPECT_LT(trickleSeconds, 14);
  EXPECT_TRUE(idleClosed);
  EXPECT_GT(answered, 20);
  EXPECT_LT(slowest, 1.0);
}

// The number of event streams the board has open, from /metrics.
int openStreams(int port) {
  const std::string body = httpGet(port, "/metrics").body;
  const std::string name = "\nintercom_board_event_streams ";
  const size_t at = body.find(name);
  return at == std::string::npos ? -1
                                 : std::atoi(body.c_str() + at + name.size());
}

// A viewer that stops reading its event stream is dropped once the board
// cannot hand it the next event in time; one that reads stays.
TEST(BoardStreams, AStalledReaderIsDroppedAndOthersStay) {
  TestDatabase db;
  // Big events fill the socket buffers in a few changes.
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) SELECT "
      "REPEAT('x', 250), seq, 8 FROM seq_1_to_1000");
  BoardServer board(envFor(db), {"--poll-interval", "0.1"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  HttpConnection stalled(board.port(), nullptr, 4096);
  stalled.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpConnection reader(board.port());
  reader.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(reader.waitFor("event: status", 5, seen));
  ASSERT_EQ(openStreams(board.port()), 2);
  const auto start = Clock::now();
  int changes = 0;
  while (openStreams(board.port()) == 2 &&
         Clock::now() - start < std::chrono::seconds(40) && changes < 400) {
    db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('n', 1, " +
            std::to_string(++changes) + ")");
    // The reader keeps up with every event.
    ASSERT_TRUE(reader.waitFor("\"hour\":" + std::to_string(changes) + ",",
                               5, seen))
        << "change " << changes << " never reached the reader";
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(openStreams(board.port()), 1) << "after " << changes << " changes";
  EXPECT_LT(seconds, 30);
  // The reader still gets the next change.
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('last', 1, 1)");
  EXPECT_TRUE(reader.waitFor("\"name\":\"last\"", 5, seen));
}

// A stalled reader with a few large events queued, far fewer than the queue
// holds, is dropped once one event has waited the write bound (10 s) for
// it, not later. The reader that keeps up may take its time: a sanitizer
// build makes each megabyte slow.
TEST(BoardStreams, AStalledReaderIsDroppedWithinTheWriteBound) {
  TestDatabase db;
  // Each room event some 3 MB: the opening one and two changes fill what
  // the socket buffers hold.
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) SELECT "
      "REPEAT('x', 255), seq, 8 FROM seq_1_to_10000");
  BoardServer board(envFor(db), {"--poll-interval", "0.1"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  HttpConnection stalled(board.port(), nullptr, 4096);
  stalled.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpConnection reader(board.port());
  reader.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(reader.waitFor("event: status", 30, seen));
  ASSERT_EQ(openStreams(board.port()), 2);
  for (int change = 1; change <= 2; ++change) {
    db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('n', 1, " +
            std::to_string(change) + ")");
    ASSERT_TRUE(
        reader.waitFor("\"hour\":" + std::to_string(change) + ",", 30, seen))
        << "change " << change;
  }
  const auto changed = Clock::now();
  while (openStreams(board.port()) == 2 &&
         Clock::now() - changed < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double waited =
      std::chrono::duration<double>(Clock::now() - changed).count();
  EXPECT_EQ(openStreams(board.port()), 1);
  EXPECT_LT(waited, 12) << "dropped only after " << waited << " s";
}

// Connections beyond the cap (what the descriptors allow, less a reserve)
// are closed at once when no address holds more than the newcomer's (for
// one from another address a full board gives up an idle place:
// test_board_shares); those admitted are served, and a place that frees up
// is taken again.
TEST(BoardConnections, BeyondTheCapClosedAtOnce) {
  TestDatabase db;
  // 100 descriptors leave 36 connections, 4 for each address: 9 addresses
  // fill the board.
  BoardServer board(envFor(db), {}, 100);
  ASSERT_TRUE(board.waitForDatabase("ok"));
  std::vector<std::string> sources;
  for (int i = 0; i < 9; ++i)
    sources.push_back("127.0.0." + std::to_string(10 + i));
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 36; ++i)
    held.push_back(
        std::make_unique<HttpConnection>(board.port(), sources[i / 4].c_str()));
  // The board has taken them all in before the next one comes.
  const auto start = Clock::now();
  std::string metrics;
  while (metrics.find("\nintercom_board_connections 36\n") ==
             std::string::npos &&
         Clock::now() - start < std::chrono::seconds(10)) {
    held.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    metrics = held.back()->receive().body;
  }
  ASSERT_NE(metrics.find("\nintercom_board_connections 36\n"),
            std::string::npos)
      << metrics;
  // From an address holding as many as any other: no one gives up a place
  // for it.
  HttpConnection refused(board.port(), sources[0].c_str());
  EXPECT_TRUE(refused.closedWithin(5));
  held.front()->send("GET /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(held.front()->receive().status, 200);
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(httpGet(board.port(), "/api/room").status, 200);
  const std::string after = httpGet(board.port(), "/metrics").body;
  EXPECT_NE(after.find("\nintercom_board_connections_refused_total 1\n"),
            std::string::npos)
      << after;
}

}  // namespace
