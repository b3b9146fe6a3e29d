// The database poller: its own thread and connection; every interval one
// cheap statement tells whether anything changed, and only then are the
// lists read again. One viewer or a thousand cost the database the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/worker.h"
#include "room/room_reads.h"
#include "settings.h"
#include "room/snapshot.h"

namespace intercom::board {

struct PollReport {
  bool ok = false;
  double seconds = 0;                        // how long the poll took
  std::shared_ptr<const Snapshot> snapshot;  // when ok
  bool changed = false;  // the lists differ from the last report's
};

class Poller {
 public:
  // `publish` is called on the poller's thread after every poll.
  Poller(core::ConnectionSettings settings, std::chrono::milliseconds interval,
         std::function<void(PollReport)> publish);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void stop();

 private:
  void run();
  // One look at the database; the state below changes only when it is ok.
  PollReport poll(RoomReads& reads,
                  std::chrono::steady_clock::time_point started);

  core::ConnectionSettings settings_;
  std::chrono::milliseconds interval_;
  std::function<void(PollReport)> publish_;
  // Only the poller's thread touches what follows.
  std::string key_;
  std::shared_ptr<const RoomLists> lists_;
  std::optional<Occupancy> occupancy_;
  std::chrono::steady_clock::time_point occupancyRead_;
  Worker<> worker_;  // shares nothing but the stop
};

}  // namespace intercom::board
