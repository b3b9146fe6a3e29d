/*
 * Polls the database on its own thread at a fixed rate and passes one report per poll to publish_.
 * A poll starts with a change key: while it equals the one kept, the room and exits lists are
 * reused, and only the occupancy is read again once it is a minute old. The key and lists are kept
 * only when the whole poll succeeded; otherwise the report carries no snapshot.
 */
#include "poller.h"

#include "board_connection.h"
#include "iso_time.h"

namespace {
// The 24-hour window slides even when nothing happens.
constexpr auto kOccupancyRefresh = std::chrono::minutes(1);
}  // namespace

// run() can start before the constructor body, so the class must declare thread_ after the members
// run() uses; declaration order decides, not this list.
Poller::Poller(ConnectionSettings settings, std::chrono::milliseconds interval,
               std::function<void(PollReport)> publish)
    : settings_(std::move(settings)),
      interval_(interval),
      publish_(std::move(publish)),
      thread_([this] { run(); }) {}

Poller::~Poller() { stop(); }

// Must not be called from publish_, which runs on the thread joined here. A second call, such as
// the destructor's, finds nothing to join.
void Poller::stop() {
  {
    // Without the mutex the flag could change between the waiter's check and its sleep, and the
    // wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Poller::run() {
  BoardConnection db(settings_, "board poll");
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    PollReport report;
    // Read before the lists: a change landing in between makes the next key differ, which costs
    // one extra read instead of a missed change.
    std::optional<std::string> found = readChangeKey(db);
    const auto now = std::chrono::system_clock::now();
    if (found) {
      report.ok = true;
      auto lists = lists_;
      if (!lists || *found != key_) {
        auto room = readRoom(db);
        auto exits = room ? readExits(db, kMaxExits) : std::nullopt;
        if (!exits) {
          report.ok = false;
        } else {
          auto fresh = std::make_shared<RoomLists>();
          fresh->generation = lists_ ? lists_->generation + 1 : 1;
          fresh->roomArray = roomArray(*room);
          fresh->inRoom = room->size();
          fresh->exits = exitItems(*exits);
          lists = fresh;
          report.changed = true;
        }
      }
      if (report.ok && (report.changed || !occupancy_ ||
                        started - occupancyRead_ >= kOccupancyRefresh)) {
        if (auto occupancy = readOccupancy(db)) {
          occupancy_ = std::move(occupancy);
          occupancyRead_ = started;
        } else {
          report.ok = false;
        }
      }
      if (report.ok) {
        key_ = *found;
        lists_ = lists;
        auto snapshot = std::make_shared<Snapshot>();
        snapshot->lists = lists;
        snapshot->asOf = isoFromTime(now);
        snapshot->room = roomDocument(snapshot->asOf, lists->roomArray);
        snapshot->exitsDefault =
            exitsDocument(snapshot->asOf, lists->exits, kDefaultExits);
        snapshot->occupancy =
            occupancyDocument(snapshot->asOf, occupancy_->from, occupancy_->to,
                              occupancy_->points);
        report.snapshot = std::move(snapshot);
      }
    }
    report.seconds = std::chrono::duration<double>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    publish_(std::move(report));

    // A fixed rate, not a fixed pause: a slow poll does not push the next.
    next += interval_;
    const auto now2 = std::chrono::steady_clock::now();
    if (next < now2) next = now2;
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
  }
}
