#include "common/iso_time.h"

#include <date/date.h>

#include <sstream>

namespace intercom::board {

namespace {

using Micros = date::sys_time<std::chrono::microseconds>;

// RFC 3339 fixes where each digit and separator stands ('d' is a digit);
// the date library reads them as it likes, one-digit fields included.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : pattern[i] != text[i]) return false;
  }
  return true;
}

bool inDatetimeRange(Micros when) {
  const date::year year =
      date::year_month_day(date::floor<date::days>(when)).year();
  return year >= date::year(1000) && year <= date::year(9999);
}

}  // namespace

std::string isoFromDatabase(std::string_view text) {
  if (text.size() < 19 || text[10] != ' ') return std::string(text);
  std::string iso(text.substr(0, 19));
  iso[10] = 'T';
  std::string millis = "000";
  if (text.size() > 20 && text[19] == '.')
    for (size_t i = 0; i < 3 && 20 + i < text.size(); ++i)
      millis[i] = text[20 + i];
  return iso + "." + millis + "Z";
}

std::string isoFromTime(std::chrono::system_clock::time_point when) {
  return date::format("%FT%TZ", date::floor<std::chrono::milliseconds>(when));
}

std::optional<std::string> databaseFromIso(std::string_view text) {
  // Upper case, and a Z as the offset it stands for, so that one format
  // reads every zone.
  std::string iso(text);
  for (char& c : iso)
    if (c == 't' || c == 'z') c = char(c - 'a' + 'A');
  if (!iso.empty() && iso.back() == 'Z') iso.replace(iso.size() - 1, 1, "+00:00");
  // Without a zone the instant would depend on where it is read.
  if (iso.size() < 25 || !shaped(std::string_view(iso).substr(0, 19),
                                 "dddd-dd-ddTdd:dd:dd"))
    return std::nullopt;
  const std::string_view zone = std::string_view(iso).substr(iso.size() - 6);
  if ((zone[0] != '+' && zone[0] != '-') || !shaped(zone.substr(1), "dd:dd") ||
      zone.substr(4) > "59")
    return std::nullopt;
  const std::string_view fraction =
      std::string_view(iso).substr(19, iso.size() - 25);
  if (!fraction.empty() &&
      (fraction.size() < 2 || fraction.size() > 7 ||
       !shaped(fraction, std::string(".dddddd").substr(0, fraction.size()))))
    return std::nullopt;

  Micros when;
  std::chrono::minutes offset{};
  std::istringstream in(iso);
  in >> date::parse("%FT%T%Ez", when, offset);
  if (in.fail() || in.peek() != std::istringstream::traits_type::eof() ||
      date::abs(offset) >= std::chrono::hours(24))
    return std::nullopt;
  // The date library gives the UTC instant; the local one must be a
  // DATETIME too, as the text named it.
  if (!inDatetimeRange(when + offset) || !inDatetimeRange(when))
    return std::nullopt;
  return date::format("%F %T", when);
}

}  // namespace intercom::board
