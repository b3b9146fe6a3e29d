// What one client address may take of the board: its share of connections
// and of event streams, past which it is answered 503 with Retry-After while
// every other address is served; and who the client is behind a reverse
// proxy, which only a --trusted-proxy may say (X-Forwarded-For), for the
// shares and for counting failed logins alike. Loopback addresses 127.0.0.x
// stand for distinct clients; the forwarded ones are documentation
// addresses, written in headers only.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "board_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A request line with its headers, on a kept-alive connection.
std::string request(const std::string& target, const std::string& auth = "",
                    const std::string& forwarded = "",
                    bool forwardedGiven = false) {
  std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) text += "Authorization: " + auth + "\r\n";
  if (forwardedGiven) text += "X-Forwarded-For: " + forwarded + "\r\n";
  return text + "\r\n";
}

// The status line and headers of an answer's head.
HttpResponse headOf(const std::string& head) {
  HttpResponse response;
  if (head.size() > 12) response.status = std::atoi(head.c_str() + 9);
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t next = head.find("\r\n", line + 2);
    const std::string field = head.substr(line + 2, next - line - 2);
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      for (char& ch : name) ch = char(std::tolower(ch));
      response.headers[name] = field.substr(colon + 2);
    }
    line = next;
  }
  return response;
}

// An event stream asked for from `source`: status 200 once its opening
// events came, else the refusal's head; the connection stays either way.
struct Stream {
  std::unique_ptr<HttpConnection> connection;
  HttpResponse head;
  int status = 0;
};
Stream openStream(int port, const char* source, const std::string& auth = "",
                  const std::string& forwarded = "",
                  bool forwardedGiven = false) {
  Stream stream;
  stream.connection = std::make_unique<HttpConnection>(port, source);
  stream.connection->send(
      request("/api/events", auth, forwarded, forwardedGiven));
  std::string seen;
  if (!stream.connection->waitFor("\r\n\r\n", 10, seen)) return stream;
  stream.head = headOf(seen);
  std::string body;
  if (stream.head.status != 200)
    stream.status =
        stream.connection->waitFor("}", 5, body) ? stream.head.status : 0;
  else if (stream.connection->waitFor("event: status", 10, body))
    stream.status = 200;
  return stream;
}

long long metric(int port, const std::string& line,
                 const std::string& auth = "", const char* source = nullptr) {
  const std::string body = httpGet(port, "/metrics", auth, source).body;
  const size_t at = body.find("\n" + line + " ");
  return at == std::string::npos
             ? -1
             : std::atoll(body.c_str() + at + line.size() + 2);
}

// Waits until the metric reads `wanted` (true) or 10 s pass.
bool metricBecomes(int port, const std::string& line, long long wanted,
                   const std::string& auth = "", const char* source = nullptr) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (metric(port, line, auth, source) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

const char kStreams[] = "intercom_board_event_streams";

// An address that opens streams and connections up to its share gets 503
// with Retry-After past it, for streams and connections alike, and gives
// its places back as it closes them; all the while another address logs
// in, reads and streams. 100 descriptors make a cap of 36 connections,
// whose default shares are 4 connections and 2 streams.
TEST(BoardShares, OneAddressCannotHoldMoreThanItsShare) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int connections, streams;
  } cases[] = {
      {"default shares", {}, 4, 2},
      {"shares given",
       {"--max-connections-per-address", "6", "--max-streams-per-address", "3"},
       6,
       3},
  };
  TestDatabase db;
  TempFile users;
  addUserWithBoard(users.path(), "ana", "pw");
  const std::string auth = basicAuth("ana", "pw");
  const char* greedy = "127.0.0.5";
  const char* other = "127.0.0.6";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--users", users.path(), "--poll-interval",
                                  "0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BoardServer board(envFor(db), args, 100);
    ASSERT_NE(board.port(), 0);
    ASSERT_TRUE(board.waitForDatabase("ok", auth));

    std::vector<Stream> held;
    for (int i = 0; i < c.streams; ++i) {
      held.push_back(openStream(board.port(), greedy, auth));
      ASSERT_EQ(held.back().status, 200) << "stream " << i;
    }
    // One stream too many: refused, on a connection that stays usable.
    Stream refused = openStream(board.port(), greedy, auth);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.head.header("retry-after"), "5");
    EXPECT_EQ(refused.head.header("content-type"), "application/json");
    refused.connection->send(request("/api/status", auth));
    EXPECT_EQ(refused.connection->receive().status, 200);
    // Connections up to the share, each answered.
    std::vector<std::unique_ptr<HttpConnection>> plain;
    for (int i = c.streams + 1; i < c.connections; ++i) {
      plain.push_back(std::make_unique<HttpConnection>(board.port(), greedy));
      plain.back()->send(request("/api/room", auth));
      EXPECT_EQ(plain.back()->receive().status, 200) << "connection " << i;
    }
    // One connection too many: told so, and closed.
    HttpConnection over(board.port(), greedy);
    over.send(request("/api/room", auth));
    const HttpResponse overAnswer = over.receive();
    EXPECT_EQ(overAnswer.status, 503);
    EXPECT_EQ(overAnswer.header("retry-after"), "5");
    EXPECT_EQ(overAnswer.body.find("in_room"), std::string::npos);
    EXPECT_TRUE(over.closedWithin(5));

    // Another address logs in, reads, and follows a change live.
    const std::string otherAuth = basicAuth("ana", "pw");
    EXPECT_EQ(httpGet(board.port(), "/api/room", otherAuth, other).status, 200);
    Stream watching = openStream(board.port(), other, otherAuth);
    ASSERT_EQ(watching.status, 200);
    db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('" +
            std::string(c.what) + "', 1, 1)");
    std::string seen;
    EXPECT_TRUE(watching.connection->waitFor(
        "\"name\":\"" + std::string(c.what) + "\"", 5, seen))
        << seen;
    EXPECT_EQ(metric(board.port(),
                     "intercom_board_over_address_share_total{of="
                     "\"connections\"}",
                     auth, other),
              1);
    EXPECT_EQ(metric(board.port(),
                     "intercom_board_over_address_share_total{of="
                     "\"event_streams\"}",
                     auth, other),
              1);

    // A stream that ends gives back its place and its connection's.
    held.pop_back();
    ASSERT_TRUE(metricBecomes(board.port(), kStreams, c.streams, auth, other));
    EXPECT_EQ(openStream(board.port(), greedy, auth).status, 200);
  }
}

// A site's marshals behind one address hold eight streams; seven
// addresses, each at its default share (an eighth of the cap), fill the
// rest of the board with idle kept-alive connections, as clients that come
// back every few seconds would. Another marshal's phone still gets in, for
// its stream and for its requests: for each, a connection of an address
// holding the most is given up, the one idle longest, never a stream,
// although the streams are older. The attackers coming back take their
// places from each other, never a marshal's stream or the phone's idle
// connection, its address holding fewer. 128 descriptors make a cap of 64
// connections, 8 per address.
TEST(BoardShares, AFullBoardStillLetsAMarshalIn) {
  TestDatabase db;
  TempFile users;
  addUserWithBoard(users.path(), "mara", "pw", "marshal");
  const std::string auth = basicAuth("mara", "pw");
  BoardServer board(envFor(db),
                    {"--users", users.path(), "--poll-interval", "0.1",
                     "--max-streams-per-address", "8"},
                    128);
  ASSERT_NE(board.port(), 0);
  ASSERT_TRUE(board.waitForDatabase("ok", auth));
  const char* site = "127.0.0.20";
  const char* phone = "127.0.0.21";

  std::vector<Stream> marshals;
  for (int i = 0; i < 8; ++i) {
    marshals.push_back(openStream(board.port(), site, auth));
    ASSERT_EQ(marshals.back().status, 200) << "stream " << i;
  }
  // Each filler answered once, so that it holds its place, then idle.
  std::vector<std::unique_ptr<HttpConnection>> fillers;
  auto fill = [&](const std::string& address) {
    fillers.push_back(
        std::make_unique<HttpConnection>(board.port(), address.c_str()));
    fillers.back()->send(request("/healthz"));
    return fillers.back()->receive(5).status;
  };
  for (int a = 0; a < 7; ++a)
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(fill("127.0.0.1" + std::to_string(a)), 200)
          << "address " << a << " connection " << i;
  // Full: one more from them is closed unanswered.
  HttpConnection refused(board.port(), "127.0.0.10");
  refused.send(request("/healthz"));
  EXPECT_EQ(refused.receive(5).status, 0);

  marshals.push_back(openStream(board.port(), phone, auth));
  ASSERT_EQ(marshals.back().status, 200);
  EXPECT_TRUE(fillers.front()->closedWithin(5));
  HttpConnection requests(board.port(), phone);
  requests.send(request("/api/room", auth));
  EXPECT_EQ(requests.receive().status, 200);

  // The attackers come back, over and over: one that holds fewer than
  // another gets in, one that holds the most is closed unanswered.
  int served = 0;
  for (int round = 0; round < 3; ++round)
    for (int a = 0; a < 7; ++a)
      served += fill("127.0.0.1" + std::to_string(a)) == 200;
  EXPECT_GT(served, 0);

  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('Bia', 1, 1)");
  for (size_t i = 0; i < marshals.size(); ++i) {
    std::string seen;
    EXPECT_TRUE(
        marshals[i].connection->waitFor("\"name\":\"Bia\"", 5, seen))
        << "stream " << i << ": " << seen;
  }
  requests.send(request("/api/room", auth));
  EXPECT_EQ(requests.receive().status, 200);
}

// Streams keyed by client show whom the board took each request for: one
// stream per client, so a second one for the same client is refused. The
// proxies' own connections, more than two each, are held to the cap alone.
TEST(BoardShares, OnlyATrustedProxyNamesTheClient) {
  TestDatabase db;
  BoardServer board(
      envFor(db),
      {"--trusted-proxy", "127.0.0.2", "--trusted-proxy", "127.0.0.3",
       "--max-streams-per-address", "1", "--max-connections-per-address", "2"});
  ASSERT_NE(board.port(), 0);
  struct Case {
    const char* peer;
    const char* forwarded;  // nullptr: no header
    int status;
    const char* why;
  } cases[] = {
      {"127.0.0.2", "198.51.100.1", 200, "a client behind the proxy"},
      {"127.0.0.3", "198.51.100.1, 127.0.0.2", 503,
       "the same client through the other proxy"},
      {"127.0.0.2", "198.51.100.2", 200, "another client behind it"},
      {"127.0.0.2", "2001:db8::1", 200, "an IPv6 client"},
      {"127.0.0.2", "2001:DB8:0::1", 503, "the same, written otherwise"},
      {"127.0.0.4", "198.51.100.3", 200, "anyone else: its own address"},
      {"127.0.0.4", "198.51.100.4", 503, "whatever header it sends"},
      {"127.0.0.5", "127.0.0.2", 200, "even naming a proxy"},
      {"127.0.0.2", "not-an-address", 200, "a malformed header: the proxy's"},
      {"127.0.0.2", "198.51.100.5:8080", 503, "an address with a port too"},
      {"127.0.0.3", nullptr, 200, "no header: the proxy's own"},
      {"127.0.0.3", "", 503, "an empty header: the proxy's own"},
  };
  std::vector<Stream> open;
  int opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.why);
    open.push_back(openStream(board.port(), c.peer, "",
                              c.forwarded ? c.forwarded : "", c.forwarded));
    EXPECT_EQ(open.back().status, c.status);
    opened += c.status == 200;
  }
  EXPECT_EQ(metric(board.port(), kStreams), opened);
}

// Failing until turned away (429) from `peer`, as the client `forwarded(i)`
// says at the i-th try; the number of tries, or 0 when never turned away.
int failUntilTurnedAway(int port, const char* peer,
                        const std::function<std::string(int)>& forwarded) {
  const std::string bad = basicAuth("ana", "guess");
  for (int i = 1; i <= 12; ++i) {
    HttpConnection connection(port, peer);
    connection.send(request("/api/room", bad, forwarded(i), true));
    const int status = connection.receive(10).status;
    if (status == 429) return i;
    EXPECT_EQ(status, 401) << "try " << i;
  }
  return 0;
}

// Behind the proxy each client's failures are its own; anyone else's
// header changes nothing of whom its failures count against.
TEST(BoardShares, FailedLoginsCountAgainstTheClientTheProxyNames) {
  TestDatabase db;
  TempFile users;
  addUserWithBoard(users.path(), "ana", "pw");
  BoardServer board(envFor(db),
                    {"--users", users.path(), "--trusted-proxy", "127.0.0.2"});
  ASSERT_NE(board.port(), 0);
  const std::string good = basicAuth("ana", "pw");
  auto as = [&](const char* peer, const std::string& forwarded) {
    HttpConnection connection(board.port(), peer);
    connection.send(request("/api/status", good, forwarded, true));
    return connection.receive(10).status;
  };
  EXPECT_EQ(failUntilTurnedAway(board.port(), "127.0.0.2",
                                [](int) { return "198.51.100.7"; }),
            10);
  EXPECT_EQ(as("127.0.0.2", "198.51.100.7"), 429);
  EXPECT_EQ(as("127.0.0.2", "198.51.100.8"), 200);
  EXPECT_EQ(as("127.0.0.2", "not-an-address"), 200);  // the proxy's own
  // A client that names a new address at every try is turned away all the
  // same, by its own, and naming the proxy's clients changes nothing.
  EXPECT_EQ(failUntilTurnedAway(
                board.port(), "127.0.0.4",
                [](int i) { return "198.51.100." + std::to_string(100 + i); }),
            10);
  EXPECT_EQ(as("127.0.0.4", "198.51.100.8"), 429);
  EXPECT_EQ(as("127.0.0.2", "198.51.100.8"), 200);
}

}  // namespace
