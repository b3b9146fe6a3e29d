// Instants as the database writes them and as the board's documents give
// them.
#include <gtest/gtest.h>

#include "common/iso_time.h"

using intercom::board::databaseFromIso;
using intercom::board::isoFromDatabase;
using intercom::board::isoFromTime;

namespace {

// Each accepted case gives UTC with six fraction digits, so ".5" becomes ".500000"; a seventh
// digit is refused, not rounded away. The offset is subtracted: 23:30 at -03:00 is 23:30 plus
// three hours, 02:30 on the next day. The range is checked on the result, not on the text:
// 9999-12-31T23:00:00-03:00 would fall in year 10000, and 1000-01-01T01:00:00+03:00 in year 999,
// so both are refused though their own dates are in range.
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
      // Leap years by the century rules; offsets that carry the day, the
      // month and the year; a zone that takes the instant out of DATETIME.
      {"2000-02-29T12:00:00Z", "2000-02-29 12:00:00.000000"},
      {"2100-02-29T12:00:00Z", nullptr},
      {"2024-03-01T01:00:00+02:00", "2024-02-29 23:00:00.000000"},
      {"2026-12-31T22:00:00.000001-03:00", "2027-01-01 01:00:00.000001"},
      {"2026-12-15T12:00:00-00:30", "2026-12-15 12:30:00.000000"},
      {"9999-12-31T23:00:00-03:00", nullptr},
      {"1000-01-01T01:00:00+03:00", nullptr},
      // RFC 3339's fixed widths: no one-digit fields, no minutes past 59.
      {"2026-1-15T12:00:00Z", nullptr},
      {"2026-12-15T1:00:00Z", nullptr},
      {"2026-12-15T12:00:00+3:00", nullptr},
      {"2026-12-15T12:00:00+02:75", nullptr},
      {"2026-12-15T12:00:00.+00:00", nullptr},
      {"+2026-12-15T12:00:00Z", nullptr},
  };
  for (const Case& c : cases) {
    // Names the input in a failure's message, as the cases share the same expectations.
    SCOPED_TRACE(c.iso);
    const auto got = databaseFromIso(c.iso);
    // The null check must come first: a std::string cannot be built from nullptr.
    if (c.database)
      EXPECT_EQ(got, std::optional<std::string>(c.database));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

// Both writers give exactly three fraction digits, whatever precision came in.
TEST(Instants, WrittenWithMillisecondsAndZ) {
  EXPECT_EQ(isoFromDatabase("2026-12-15 12:00:00.123456"),
            "2026-12-15T12:00:00.123Z");
  // Text without a fraction still gets ".000", so the form's width does not vary.
  EXPECT_EQ(isoFromDatabase("2026-12-15 12:00:00"), "2026-12-15T12:00:00.000Z");
  // 1781524800 seconds are 20619 days and a half, hence noon, and the last 123 are the
  // milliseconds.
  EXPECT_EQ(isoFromTime(std::chrono::system_clock::time_point(
                std::chrono::milliseconds(1781524800123))),
            "2026-06-15T12:00:00.123Z");
  // One millisecond before the epoch: the seconds must round down to -1, leaving 999 ms. Rounding
  // toward zero would leave second 0 and a fraction of -1.
  EXPECT_EQ(isoFromTime(std::chrono::system_clock::time_point(
                std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");
}

}  // namespace
