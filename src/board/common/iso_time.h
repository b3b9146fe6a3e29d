// Instants as the API writes them (UTC ISO-8601 with milliseconds and a Z)
// and as the database stores them (DATETIME(6) text in UTC).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace intercom::board {

// "2026-12-15 12:00:00.123456" (or without a fraction) as
// "2026-12-15T12:00:00.123Z"; the text unchanged when it is not of that form.
std::string isoFromDatabase(std::string_view text);

std::string isoFromTime(std::chrono::system_clock::time_point when);

// An ISO-8601 instant with a date, a time, an optional fraction (up to 6
// digits) and a zone (Z or +HH:MM / -HH:MM), as the database's UTC text
// "YYYY-MM-DD HH:MM:SS.ffffff"; nothing when it cannot be read as one.
std::optional<std::string> databaseFromIso(std::string_view text);

}  // namespace intercom::board
