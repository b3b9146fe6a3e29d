/*
 * Drives the live view: a worker thread polls at a fixed rate and publishes a report each time.
 * poll() finds the table layout, compares a change key, rereads only what is out of date and
 * builds a snapshot from it. run() owns the timing and the single retry after a layout change. The
 * kept lists are shared between snapshots until the key changes.
 */
#include "room/poller.h"

#include "db/board_connection.h"
#include "common/iso_time.h"

namespace intercom::board {

namespace {
// The 24-hour window slides even when nothing happens.
constexpr auto kOccupancyRefresh = std::chrono::minutes(1);
}  // namespace

// worker_ is the last member, so the key, lists and occupancy already exist when its thread starts
// using them.
Poller::Poller(core::ConnectionSettings settings,
               std::chrono::milliseconds interval,
               std::function<void(PollReport)> publish)
    : settings_(std::move(settings)),
      interval_(interval),
      publish_(std::move(publish)),
      worker_(Worker<>::AtStop::drop, [this] { run(); }) {}

Poller::~Poller() = default;

void Poller::stop() { worker_.stop(); }

void Poller::run() {
  BoardConnection db(settings_, "board poll");
  RoomReads reads(db);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    PollReport report = poll(reads, started);
    // A migration, or a table dropped, since the layout was found: once
    // more on the layout found anew rather than a poll lost.
    if (!report.ok && reads.layoutChanged()) report = poll(reads, started);
    report.seconds = std::chrono::duration<double>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    publish_(std::move(report));

    // A fixed rate, not a fixed pause: a slow poll does not push the next.
    next += interval_;
    const auto now2 = std::chrono::steady_clock::now();
    // With an interval of 1 s and a poll of 3.5 s, next lies 2.5 s back. Moving it up to now gives
    // one poll at once rather than a burst to catch up.
    if (next < now2) next = now2;
    if (!worker_.sleepUntil(next)) return;
  }
}

// Works on local copies and stores them only after the last read has succeeded. An early return
// therefore leaves ok false and the members as they were, which lets run() call it again.
PollReport Poller::poll(RoomReads& reads,
                        std::chrono::steady_clock::time_point started) {
  PollReport report;
  const std::optional<Layout> layout = reads.layout();
  const std::optional<std::string> found =
      layout ? reads.changeKey() : std::nullopt;
  if (!found) return report;
  const auto now = std::chrono::system_clock::now();
  auto lists = lists_;
  if (!lists || *found != key_) {
    auto room = reads.room();
    auto exits = room ? reads.exits(kMaxExits) : std::nullopt;
    if (!exits) return report;
    auto fresh = std::make_shared<RoomLists>();
    // Counts up from 1 with each list read that is kept, so a snapshot with the same generation
    // has the same lists.
    fresh->generation = lists_ ? lists_->generation + 1 : 1;
    fresh->roomArray = roomArray(*room);
    fresh->people = roomPeople(*room);
    fresh->inRoom = room->size();
    fresh->exits = exitItems(*exits);
    lists = fresh;
    report.changed = true;
  }
  std::optional<Occupancy> occupancy = occupancy_;
  auto occupancyRead = occupancyRead_;
  // A database without history still gives a good poll. Clearing the occupancy makes it be read at
  // once when the history appears, however recent the last read was.
  if (!layout->history) {
    occupancy.reset();
  } else if (report.changed || !occupancy ||
             started - occupancyRead >= kOccupancyRefresh) {
    occupancy = reads.occupancy();
    // key_ still holds the old value here, so the next poll reads the lists again and the change
    // is not lost.
    if (!occupancy) return report;
    occupancyRead = started;
  }
  report.ok = true;
  key_ = *found;
  lists_ = lists;
  occupancy_ = std::move(occupancy);
  occupancyRead_ = occupancyRead;
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->lists = lists;
  snapshot->asOf = isoFromTime(now);
  snapshot->room = roomDocument(snapshot->asOf, lists->roomArray);
  snapshot->exitsDefault =
      exitsDocument(snapshot->asOf, lists->exits, kDefaultExits);
  // The snapshot carries either the occupancy or the text naming the migrations to run, not both.
  if (occupancy_)
    snapshot->occupancy = occupancyDocument(snapshot->asOf, occupancy_->from,
                                            occupancy_->to, occupancy_->points);
  else
    snapshot->historyMissing =
        historyMissingDocument(historyMigrations(*layout));
  report.snapshot = std::move(snapshot);
  return report;
}

}  // namespace intercom::board
