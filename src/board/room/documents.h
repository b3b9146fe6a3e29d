// The JSON documents of the API. Rows arrive as the client library's texts;
// names are operator bytes, and bytes that are not UTF-8 are written as
// U+FFFD rather than refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/field.h"

namespace intercom::board {

// One row of the room or of its history: key, id, name, typed hour and the
// server's UTC time (the insert's, or the event's).
struct PersonRow {
  Field registro, id, name, hour, when;
};

// One person of the room as the musters take it: the id, the name as UTF-8
// text, since when (ISO), each null where the row has none.
struct RoomPerson {
  std::optional<long long> id;
  std::optional<std::string> name;
  std::optional<std::string> since;
};
std::vector<RoomPerson> roomPeople(const std::vector<PersonRow>& rows);

struct OccupancyPoint {
  std::string at;  // database UTC text
  long long count = 0;
};

// "[{...},{...}]" for the people in the room, in the given order.
std::string roomArray(const std::vector<PersonRow>& rows);
std::string roomDocument(const std::string& asOf, const std::string& array);

// The exits newest first, as one text of comma-separated objects and the
// end of each object in it, so any prefix of them is one cut.
struct ExitItems {
  std::string text;
  std::vector<size_t> ends;
};
ExitItems exitItems(const std::vector<PersonRow>& rows);
std::string exitsDocument(const std::string& asOf, const ExitItems& items,
                          size_t limit);

std::string occupancyDocument(const std::string& asOf, const std::string& from,
                              const std::string& to,
                              const std::vector<OccupancyPoint>& points);

// The 503 body of what needs the history on a database that does not keep
// it: why, and the migrations that bring it, in the order to run them.
std::string historyMissingDocument(const std::vector<std::string>& migrations);

std::string statusDocument(const std::string& now, bool databaseOk,
                           const std::string& unreachableSince,
                           const std::string& asOf);

}  // namespace intercom::board
