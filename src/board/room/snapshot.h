// What one poll knows, built once and shared read-only by every answer until
// the next poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "room/documents.h"

namespace intercom::board {

// The lists as one change left them; shared by the snapshots of the polls
// that found nothing new.
struct RoomLists {
  std::uint64_t generation = 0;  // one more at every change
  std::string roomArray;
  std::vector<RoomPerson> people;  // the same, for a muster's roster
  size_t inRoom = 0;
  ExitItems exits;
};

struct Snapshot {
  std::shared_ptr<const RoomLists> lists;
  std::string asOf;  // ISO time of the poll that confirmed them
  std::string room;  // the /api/room body
  std::string exitsDefault;
  std::string occupancy;
  // Instead of the occupancy where the database keeps no history: the 503
  // body of what needs it.
  std::string historyMissing;
};

// The number of exits /api/exits gives when not asked, and at most.
constexpr size_t kDefaultExits = 50;
constexpr size_t kMaxExits = 1000;

}  // namespace intercom::board
