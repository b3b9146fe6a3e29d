// The statements that read the room: each names its columns (never the
// e-mail address, CPF or mobile number, and never a position in SELECT *).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board_connection.h"
#include "documents.h"

// What tells that the room or the exits changed: the latest history event,
// and the room's count and latest key and the exits' latest key (which also
// catch writes made before the history existed).
std::optional<std::string> readChangeKey(BoardConnection& db);

// The room now, in the console's listing order.
std::optional<std::vector<PersonRow>> readRoom(BoardConnection& db);
// The latest `limit` exits, newest first.
std::optional<std::vector<PersonRow>> readExits(BoardConnection& db, int limit);
// The room at `instant` (database UTC text), from the history, in the order
// of entry.
std::optional<std::vector<PersonRow>> readRoomAt(BoardConnection& db,
                                                 const std::string& instant);

struct Occupancy {
  std::string from, to;  // database UTC texts, the server's clock
  std::vector<OccupancyPoint> points;
};
// The step series of the room's head count over the last 24 hours: the
// count at the start, one point per entry or removal, the count at the end.
std::optional<Occupancy> readOccupancy(BoardConnection& db);
