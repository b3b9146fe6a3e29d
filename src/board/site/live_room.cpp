/*
 * Holds the latest poll result and turns it into server-sent events. publish() takes in each
 * report and broadcasts what changed; currentEvents() gives a new stream the same picture from
 * that state. Both share one cached room event, and nothing here locks, so calls must stay on one
 * thread.
 */
#include "site/live_room.h"

#include "common/iso_time.h"
#include "room/documents.h"

namespace intercom::board {

namespace {

// A null `name` leaves out the event line, so browsers deliver a plain message. `data` must hold
// no newline, since it gets a single data field.
EventPtr event(const char* name, const std::string& data) {
  std::string framed;
  if (name) framed += std::string("event: ") + name + "\n";
  framed += "data: " + data + "\n\n";
  return makeEvent(std::move(framed));
}

}  // namespace

// databaseOk_ alone would stay true if reports stopped coming, so the age of the last good poll
// counts too.
bool LiveRoom::healthy(std::chrono::milliseconds bound) const {
  return databaseOk_ &&
         std::chrono::steady_clock::now() - lastGoodPoll_ <= bound;
}

std::string LiveRoom::status() const {
  return statusDocument(isoFromTime(std::chrono::system_clock::now()),
                        databaseOk_, unreachableSince_,
                        snapshot_ ? snapshot_->asOf : "");
}

std::vector<EventPtr> LiveRoom::currentEvents() {
  std::vector<EventPtr> events;
  if (snapshot_) {
    if (roomEventOf_ != snapshot_.get()) {
      roomEvent_ = event(nullptr, snapshot_->room);
      roomEventOf_ = snapshot_.get();
    }
    events.push_back(roomEvent_);
  }
  events.push_back(event("status", status()));
  return events;
}

void LiveRoom::publish(PollReport report) {
  ++counts_.polls;
  counts_.lastSeconds = report.seconds;
  counts_.secondsSum += report.seconds;
  const bool wasOk = databaseOk_;
  const bool first = !snapshot_;
  if (report.ok) {
    databaseOk_ = true;
    unreachableSince_.clear();
    lastGoodPoll_ = std::chrono::steady_clock::now();
    snapshot_ = std::move(report.snapshot);
    if (report.changed || first) {
      roomEvent_ = event(nullptr, snapshot_->room);
      roomEventOf_ = snapshot_.get();
      streams_.broadcast(roomEvent_);
    }
  } else {
    ++counts_.failures;
    // Later failures of the same outage keep the time of the first.
    if (wasOk || unreachableSince_.empty()) {
      databaseOk_ = false;
      unreachableSince_ = isoFromTime(std::chrono::system_clock::now());
    }
  }
  // databaseOk_ starts false, so a failed first poll is no change; the count makes it broadcast
  // all the same.
  if (databaseOk_ != wasOk || counts_.polls == 1)
    streams_.broadcast(event("status", status()));
}

}  // namespace intercom::board
