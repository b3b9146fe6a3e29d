/*
 * Turns timestamps from database text or a clock into ISO 8601 UTC with milliseconds, and ISO text
 * back into database form with microseconds. The way back checks strictly and shifts the zone
 * offset out; the way from the database only rearranges characters, so its input must already be
 * in UTC.
 */
#include "iso_time.h"

#include <cstdio>
#include <ctime>

namespace intercom::board {

namespace {

// Takes exactly `count` digits, no sign or space. On failure `value` may hold part of the number.
bool digits(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string isoFromDatabase(std::string_view text) {
  // Text of another shape comes back unchanged.
  if (text.size() < 19 || text[10] != ' ') return std::string(text);
  std::string iso(text.substr(0, 19));
  iso[10] = 'T';
  // Cut, not rounded, and padded on the right: ".5" gives "500", ".123456" gives "123".
  std::string millis = "000";
  if (text.size() > 20 && text[19] == '.')
    for (size_t i = 0; i < 3 && 20 + i < text.size(); ++i)
      millis[i] = text[20 + i];
  return iso + "." + millis + "Z";
}

std::string isoFromTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto millis =
      duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Rounds down before 1970 too: -1 ms becomes second -1 with 999 ms left over, where plain
  // division would leave -1 ms.
  const std::time_t seconds = static_cast<std::time_t>(
      millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(
      text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
      utc.tm_sec,
      static_cast<int>(millis - static_cast<long long>(seconds) * 1000));
  return text;
}

std::optional<std::string> databaseFromIso(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The size test must precede the direct indexing, which reaches up to 16.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return std::nullopt;
  size_t at = 19;
  int micros = 0;
  if (at < text.size() && text[at] == '.') {
    size_t count = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++count > 6) return std::nullopt;
      micros = micros * 10 + (text[at++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales to microseconds: ".5" reads as 5 and becomes 500000.
    for (; count < 6; ++count) micros *= 10;
  }
  int offsetMinutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours, offsetMins;
    if (!digits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() ||
        text[at + 3] != ':' || !digits(text, at + 4, 2, offsetMins) ||
        offsetHours > 23 || offsetMins > 59)
      return std::nullopt;
    // Subtracted further down: 12:00 at "+02:00" is 120 minutes ahead, so 10:00 UTC.
    offsetMinutes =
        (offsetHours * 60 + offsetMins) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    // Without a zone the instant would depend on where it is read.
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The day's upper end is left to the timegm comparison below, which knows each month's length.
  if (year < 1000 || month < 1 || month > 12 || day < 1 || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  const std::time_t local = timegm(&fields);
  // timegm folds 31 April into 1 May: such a date is no date.
  if (fields.tm_mday != day || fields.tm_mon != month - 1) return std::nullopt;
  const std::time_t utcSeconds = local - offsetMinutes * 60;
  std::tm utc{};
  gmtime_r(&utcSeconds, &utc);
  // The offset can push the year past four digits: 9999-12-31T23:30:00-01:00 lands in 10000.
  if (utc.tm_year + 1900 < 1000 || utc.tm_year + 1900 > 9999)
    return std::nullopt;
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%06d",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, micros);
  return std::string(out);
}

}  // namespace intercom::board
