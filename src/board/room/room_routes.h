// The room's own paths: the live lists, from the poller's last snapshot,
// and the room at a past instant, from the history reader, whose answer
// comes back by way of the I/O thread. On the I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/asks.h"
#include "http/reply.h"
#include "room/history_reader.h"
#include "room/snapshot.h"

namespace intercom::board {

class RoomRoutes {
 public:
  // Runs a task on the I/O thread; callable from any thread.
  using ToIoThread = std::function<void(std::function<void()>)>;

  // `history` null: no past rooms here, and /api/room?at= answers 503.
  // With one, `toIoThread` is how its answers come back; it must be given.
  RoomRoutes(HistoryReader* history, ToIoThread toIoThread);
  RoomRoutes(const RoomRoutes&) = delete;
  RoomRoutes& operator=(const RoomRoutes&) = delete;

  // Each answers from `snapshot`, the last good read (null before the
  // first), and `query`, the request's.
  // GET /api/room; with ?at= the room at that instant.
  void room(const std::shared_ptr<const Snapshot>& snapshot,
            const std::string& query, Done done);
  // GET /api/exits, ?limit= of them.
  void exits(const std::shared_ptr<const Snapshot>& snapshot,
             const std::string& query, Done done);
  // GET /api/occupancy.
  void occupancy(const std::shared_ptr<const Snapshot>& snapshot, Done done);

 private:
  Reply roomAt(const std::string& at, Done& done);
  void historyAnswered(std::uint64_t ask, HistoryAnswer found);

  HistoryReader* history_;
  ToIoThread toIoThread_;
  // Who waits for the history reader. Its thread is given the number of
  // the ask only: what `Done` owns (a Session) lives and dies on the I/O
  // thread.
  Asks<Done> waiting_;
};

}  // namespace intercom::board
