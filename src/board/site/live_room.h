// The room as the poller last read it, and the database's state: what each
// poll's report leaves, on the I/O thread. A new room and a change of the
// database's state go to every event stream as they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/event.h"
#include "net/event_streams.h"
#include "room/poller.h"
#include "room/snapshot.h"

namespace intercom::board {

class LiveRoom {
 public:
  explicit LiveRoom(EventStreams& streams) : streams_(streams) {}
  LiveRoom(const LiveRoom&) = delete;
  LiveRoom& operator=(const LiveRoom&) = delete;

  // One poll's report, on the I/O thread.
  void publish(PollReport report);

  // The last good read of the room; null before the first.
  std::shared_ptr<const Snapshot> snapshot() const { return snapshot_; }
  bool databaseOk() const { return databaseOk_; }
  // The database answered, and a poll did within `bound`.
  bool healthy(std::chrono::milliseconds bound) const;
  // The /api/status document, as of now.
  std::string status() const;
  // What a new stream is told of the room now: the room, once it has been
  // read, and the status.
  std::vector<EventPtr> currentEvents();

  struct PollCounts {
    std::uint64_t polls = 0, failures = 0;
    double lastSeconds = 0, secondsSum = 0;
  };
  const PollCounts& pollCounts() const { return counts_; }

 private:
  EventStreams& streams_;
  std::shared_ptr<const Snapshot> snapshot_;
  EventPtr roomEvent_;  // of snapshot_, made when first wanted
  const Snapshot* roomEventOf_ = nullptr;
  bool databaseOk_ = false;
  std::string unreachableSince_;
  std::chrono::steady_clock::time_point lastGoodPoll_;
  PollCounts counts_;
};

}  // namespace intercom::board
