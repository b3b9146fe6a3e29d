// Pieces of the board without a server: reading and writing instants, the
// documents' bytes, and the command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents.h"
#include "iso_time.h"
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

}  // namespace
