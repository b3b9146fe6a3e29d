// Pieces of the board without a server: reading and writing instants, the
// documents' bytes, the command line, who a request comes from, and the
// table of failed logins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_address.h"
#include "documents.h"
#include "iso_time.h"
#include "login_strikes.h"
#include "options.h"

namespace {

TEST(Instants, ReadAsTheDatabasesUtcText) {
  struct Case {
    const char* iso;
    const char* database;  // nullptr: refused
  } cases[] = {
      {"2026-12-15T12:00:00Z", "2026-12-15 12:00:00.000000"},
      {"2026-12-15T12:00:00.5Z", "2026-12-15 12:00:00.500000"},
      {"2026-12-15T12:00:00.123456Z", "2026-12-15 12:00:00.123456"},
      {"2026-12-15t12:00:00z", "2026-12-15 12:00:00.000000"},
      {"2026-12-15T09:00:00-03:00", "2026-12-15 12:00:00.000000"},
      {"2026-12-15T23:30:00-03:00", "2026-12-16 02:30:00.000000"},
      {"2027-01-01T01:00:00+05:30", "2026-12-31 19:30:00.000000"},
      {"2028-02-29T00:00:00Z", "2028-02-29 00:00:00.000000"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-04-31T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-12-15T24:00:00Z", nullptr},
      {"2026-12-15T12:60:00Z", nullptr},
      {"2026-12-15T12:00:60Z", nullptr},
      {"2026-12-15T12:00:00", nullptr},
      {"2026-12-15T12:00:00.Z", nullptr},
      {"2026-12-15T12:00:00.1234567Z", nullptr},
      {"2026-12-15T12:00:00+0300", nullptr},
      {"2026-12-15T12:00:00+24:00", nullptr},
      {"2026-12-15 12:00:00Z", nullptr},
      {"2026-12-15", nullptr},
      {"2026-12-15T12:00:00ZZ", nullptr},
      {"", nullptr},
      {"0999-12-31T00:00:00Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    const auto got = databaseFromIso(c.iso);
    if (c.database)
      EXPECT_EQ(got, std::optional<std::string>(c.database));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

TEST(Instants, WrittenWithMillisecondsAndZ) {
  EXPECT_EQ(isoFromDatabase("2026-12-15 12:00:00.123456"),
            "2026-12-15T12:00:00.123Z");
  EXPECT_EQ(isoFromDatabase("2026-12-15 12:00:00"), "2026-12-15T12:00:00.000Z");
  EXPECT_EQ(isoFromTime(std::chrono::system_clock::time_point(
                std::chrono::milliseconds(1781524800123))),
            "2026-06-15T12:00:00.123Z");
}

TEST(Documents, NamesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::vector<PersonRow> rows = {
      {"1", "7", std::string("a\xff") + "b", "8", std::nullopt},
      {"2", "8", std::string("\xc3\x28<b>\"", 6), std::nullopt, std::nullopt},
  };
  const std::string array = roomArray(rows);
  const auto json = nlohmann::json::parse(array);
  EXPECT_EQ(json[0]["name"],
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(json[1]["name"], "\xef\xbf\xbd(<b>\"");
  EXPECT_EQ(json[1]["hour"], nullptr);
}

TEST(Documents, ExitsCutAtAnyLimit) {
  std::vector<PersonRow> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({std::to_string(i), std::to_string(i),
                    "u" + std::to_string(i), "1",
                    "2026-12-15 12:00:00.000000"});
  const ExitItems items = exitItems(rows);
  for (size_t limit : {1u, 3u, 5u, 50u}) {
    SCOPED_TRACE(limit);
    const auto json = nlohmann::json::parse(exitsDocument("t", items, limit));
    ASSERT_EQ(json["exits"].size(), std::min<size_t>(limit, 5));
    EXPECT_EQ(json["exits"].back()["name"],
              "u" + std::to_string(std::min<size_t>(limit, 5) - 1));
  }
  const auto none = nlohmann::json::parse(exitsDocument("t", ExitItems{}, 50));
  EXPECT_EQ(none["exits"], nlohmann::json::array());
}

// Parsing only: nothing listens on or connects to these addresses (192.0.2.1
// is a documentation address, never routed).
TEST(Options, ListenAddressesAndWhatTheyNeed) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    const char* address;
    unsigned port;
  } cases[] = {
      {{}, true, "127.0.0.1", 8080},
      {{"--listen", "[::1]:9000"}, true, "::1", 9000},
      {{"--listen", "127.1.2.3:0"}, true, "127.1.2.3", 0},
      {{"--listen", "[::ffff:127.0.0.1]:80"}, true, "::ffff:127.0.0.1", 80},
      {{"--listen", "[::ffff:192.0.2.1]:80"}, false, "", 0},
      {{"--listen", "192.0.2.1:80", "--users", "u"}, false, "", 0},
      {{"--listen", "192.0.2.1:80", "--users", "u", "--tls-cert", "c",
        "--tls-key", "k"},
       true,
       "192.0.2.1",
       80},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"intercom-board"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto parsed = parseArguments(int(argv.size()), argv.data());
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[1]);
    ASSERT_EQ(std::holds_alternative<Invocation>(parsed), c.ok);
    if (!c.ok) continue;
    const BoardOptions& options = std::get<Invocation>(parsed).options;
    EXPECT_EQ(options.address.to_string(), c.address);
    EXPECT_EQ(options.port, c.port);
  }
}

TEST(Options, TrustedProxiesAndShares) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    std::vector<std::string> proxies;
    size_t connections, streams;  // 0: the default share
  } cases[] = {
      {{}, true, {}, 0, 0},
      {{"--trusted-proxy", "127.0.0.2", "--trusted-proxy", "::1"},
       true,
       {"127.0.0.2", "::1"},
       0,
       0},
      {{"--max-connections-per-address", "6", "--max-streams-per-address",
        "1000000"},
       true,
       {},
       6,
       1000000},
      {{"--trusted-proxy", "localhost"}, false, {}, 0, 0},
      {{"--trusted-proxy", "127.0.0.0/8"}, false, {}, 0, 0},
      {{"--trusted-proxy", "127.0.0.2:80"}, false, {}, 0, 0},
      {{"--trusted-proxy"}, false, {}, 0, 0},
      {{"--max-connections-per-address", "0"}, false, {}, 0, 0},
      {{"--max-streams-per-address", "1000001"}, false, {}, 0, 0},
      {{"--max-streams-per-address", "-1"}, false, {}, 0, 0},
      {{"--max-connections-per-address", "5x"}, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"intercom-board"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const char* arg : c.args) line += std::string(" ") + arg;
    SCOPED_TRACE(line);
    const auto parsed = parseArguments(int(argv.size()), argv.data());
    ASSERT_EQ(std::holds_alternative<Invocation>(parsed), c.ok);
    if (!c.ok) continue;
    const BoardOptions& options = std::get<Invocation>(parsed).options;
    std::vector<std::string> proxies;
    for (const auto& proxy : options.trustedProxies)
      proxies.push_back(proxy.to_string());
    EXPECT_EQ(proxies, c.proxies);
    EXPECT_EQ(options.connectionsPerAddress, c.connections);
    EXPECT_EQ(options.streamsPerAddress, c.streams);
  }
}

// Only a trusted proxy's X-Forwarded-For names the client, and only when
// its first entry is an address; anything else leaves the TCP peer.
TEST(ClientAddress, FromTheFirstForwardedAddressOfATrustedProxyOnly) {
  const TrustedProxies proxies{boost::asio::ip::make_address("127.0.0.2"),
                               boost::asio::ip::make_address("::1")};
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // one header line each
    const char* client;
  } cases[] = {
      {"127.0.0.2", {"198.51.100.7"}, "198.51.100.7"},
      {"::1", {"198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.2", {"198.51.100.7, 127.0.0.9"}, "198.51.100.7"},
      {"127.0.0.2", {" \t198.51.100.7 ,x"}, "198.51.100.7"},
      {"127.0.0.2", {"198.51.100.7", "198.51.100.8"}, "198.51.100.7"},
      {"127.0.0.2", {"2001:DB8:0::1"}, "2001:db8::1"},
      {"127.0.0.2", {}, "127.0.0.2"},
      {"127.0.0.2", {""}, "127.0.0.2"},
      {"127.0.0.2", {" , 198.51.100.7"}, "127.0.0.2"},
      {"127.0.0.2", {"unknown"}, "127.0.0.2"},
      {"127.0.0.2", {"proxy.example"}, "127.0.0.2"},
      {"127.0.0.2", {"198.51.100.7:8080"}, "127.0.0.2"},
      {"127.0.0.2", {"[2001:db8::1]"}, "127.0.0.2"},
      {"127.0.0.2", {"198.51.100.7 198.51.100.8"}, "127.0.0.2"},
      {"127.0.0.2", {"198.51.100.256"}, "127.0.0.2"},
      // Anyone else's header is ignored, whatever it says.
      {"127.0.0.3", {"198.51.100.7"}, "127.0.0.3"},
      {"127.0.0.3", {"127.0.0.2"}, "127.0.0.3"},
      {"::2", {"198.51.100.7"}, "::2"},
  };
  for (const Case& c : cases) {
    boost::beast::http::fields headers;
    std::string trace = c.peer;
    for (const char* line : c.forwarded) {
      headers.insert("X-Forwarded-For", line);
      trace += std::string(" | ") + line;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(clientAddress(c.peer, headers, proxies), c.client);
  }
  boost::beast::http::fields forwarded;
  forwarded.set("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(clientAddress("127.0.0.2", forwarded, {}), "127.0.0.2");
}

using Strikes = LoginStrikes;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Failures from one address: three answered at once, then later and later,
// the tenth turned away for a minute; a success forgets that address alone.
TEST(LoginStrikes, SlowDownThenLockThenForget) {
  Strikes strikes;
  const auto t0 = Strikes::Clock::now();
  const long long delays[] = {0, 0, 0, 250, 500, 750, 1000, 1250, 1500};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i + 1);
    const auto penalty = strikes.failed("a", t0);
    EXPECT_FALSE(penalty.locked);
    EXPECT_EQ(penalty.delay, milliseconds(delays[i]));
    strikes.failed("b", t0);
  }
  const auto tenth = strikes.failed("a", t0);
  EXPECT_TRUE(tenth.locked);
  EXPECT_EQ(tenth.retryAfter, seconds(60));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(30)), seconds(31));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(60)), seconds(0));
  // One more failure once the lock is over locks again.
  EXPECT_TRUE(strikes.failed("a", t0 + seconds(61)).locked);
  // Failures a quarter of an hour apart start the count again.
  Strikes later;
  for (int i = 0; i < 9; ++i) later.failed("c", t0);
  EXPECT_FALSE(later.failed("c", t0 + std::chrono::minutes(16)).locked);
  EXPECT_EQ(later.failed("c", t0 + std::chrono::minutes(16)).delay,
            milliseconds(0));

  // "b" is one failure short of a lock; "a"'s success leaves it so.
  strikes.succeeded("a");
  EXPECT_FALSE(strikes.remembers("a"));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(62)), seconds(0));
  EXPECT_TRUE(strikes.failed("b", t0 + seconds(62)).locked);
}

// Full, the table forgets the address whose last failure is the oldest.
TEST(LoginStrikes, FullForgetsTheOldestFailureFirst) {
  Strikes strikes(3);
  const auto t0 = Strikes::Clock::now();
  strikes.failed("a", t0);
  strikes.failed("b", t0 + seconds(1));
  strikes.failed("c", t0 + seconds(2));
  strikes.failed("a", t0 + seconds(3));  // now the newest
  strikes.failed("d", t0 + seconds(4));
  EXPECT_FALSE(strikes.remembers("b"));
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(strikes.remembers(kept));
  strikes.failed("e", t0 + seconds(5));
  EXPECT_FALSE(strikes.remembers("c"));
  strikes.succeeded("d");  // a place freed: nobody else goes
  strikes.failed("f", t0 + seconds(6));
  for (const char* kept : {"a", "e", "f"}) EXPECT_TRUE(strikes.remembers(kept));
  EXPECT_EQ(strikes.size(), 3u);
  strikes.failed("g", t0 + seconds(7));
  EXPECT_FALSE(strikes.remembers("a"));
  EXPECT_EQ(strikes.size(), 3u);
}

}  // namespace
