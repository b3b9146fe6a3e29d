// The room at a past instant, read from the history on demand: one read at
// a time on a thread and connection of its own, and only a few waiting, so
// that viewers asking about the past cannot crowd out the live poll.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/worker.h"
#include "settings.h"

namespace intercom::board {

struct HistoryAnswer {
  std::optional<std::string> body;  // the /api/room document for the instant
  // Else, where the database keeps no history, the 503 body that says so;
  // empty when the database could not answer.
  std::string missing;
};

class HistoryReader {
 public:
  // Called on the reader's thread.
  using Done = std::function<void(HistoryAnswer)>;

  explicit HistoryReader(core::ConnectionSettings settings);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // `instant` is database UTC text. False when too many reads wait already.
  bool submit(std::string instant, Done done);

 private:
  using Waiting = std::deque<std::pair<std::string, Done>>;
  void run();

  core::ConnectionSettings settings_;
  // The reads waiting; dropped when the reader goes.
  Worker<Waiting> worker_;
};

}  // namespace intercom::board
