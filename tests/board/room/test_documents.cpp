// The room's documents' bytes: names that are not UTF-8 and the exits' cut.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "room/documents.h"

using intercom::board::ExitItems;
using intercom::board::exitItems;
using intercom::board::exitsDocument;
using intercom::board::PersonRow;
using intercom::board::roomArray;

namespace {

TEST(Documents, NamesThatAreNotUtf8BecomeReplacementCharacters) {
  // The first literal is split because "\xffb" would be read as one longer hex escape. In the
  // second, \xc3 opens a two-byte sequence that \x28 cannot continue.
  const std::vector<PersonRow> rows = {
      {"1", "7", std::string("a\xff") + "b", "8", std::nullopt},
      {"2", "8", std::string("\xc3\x28<b>\"", 6), std::nullopt, std::nullopt},
  };
  const std::string array = roomArray(rows);
  const auto json = nlohmann::json::parse(array);
  EXPECT_EQ(json[0]["name"],
            "a\xef\xbf\xbd"
            "b");
  // Only the stray \xc3 is replaced; the "(" after it survives, and the quote must be escaped or
  // the parse above fails.
  EXPECT_EQ(json[1]["name"], "\xef\xbf\xbd(<b>\"");
  EXPECT_EQ(json[1]["hour"], nullptr);
}

TEST(Documents, ExitsCutAtAnyLimit) {
  std::vector<PersonRow> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({std::to_string(i), std::to_string(i),
                    "u" + std::to_string(i), "1",
                    "2026-12-15 12:00:00.000000"});
  // Built once and cut at four limits, so a cut must leave the items intact for the next.
  const ExitItems items = exitItems(rows);
  for (size_t limit : {1u, 3u, 5u, 50u}) {
    SCOPED_TRACE(limit);
    const auto json = nlohmann::json::parse(exitsDocument("t", items, limit));
    ASSERT_EQ(json["exits"].size(), std::min<size_t>(limit, 5));
    // The cut keeps the front of the list: limit 3 ends at u2, limit 50 at u4.
    EXPECT_EQ(json["exits"].back()["name"],
              "u" + std::to_string(std::min<size_t>(limit, 5) - 1));
  }
  // No exits still give an empty array, not null.
  const auto none = nlohmann::json::parse(exitsDocument("t", ExitItems{}, 50));
  EXPECT_EQ(none["exits"], nlohmann::json::array());
}

}  // namespace
