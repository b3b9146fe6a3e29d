/*
 * Reads the room at past instants, one job at a time, on a worker thread with its own connection.
 * submit() queues an instant with its callback; run() takes the oldest job and calls back with a
 * room document, a text saying the history is missing, or neither when the database could not
 * answer.
 */
#include "room/history_reader.h"

#include "db/board_connection.h"
#include "room/documents.h"
#include "common/iso_time.h"
#include "room/room_reads.h"
#include "common/test_hooks.h"

namespace intercom::board {

namespace {
// The job being read has already left the queue, so up to nine can be unanswered at once.
constexpr size_t kMaxWaiting = 8;
}  // namespace

HistoryReader::HistoryReader(core::ConnectionSettings settings)
    : settings_(std::move(settings)),
      worker_(Worker<Waiting>::AtStop::drop, [this] { run(); }) {}

HistoryReader::~HistoryReader() = default;

// On false, `done` is dropped without being called, so the caller has to answer the request
// itself.
bool HistoryReader::submit(std::string instant, Done done) {
  return worker_.with([&](Waiting& waiting) {
    if (waiting.size() >= kMaxWaiting) return false;
    waiting.emplace_back(std::move(instant), std::move(done));
    return true;
  });
}

void HistoryReader::run() {
  BoardConnection db(settings_, "board history read");
  RoomReads reads(db);
  for (;;) {
    std::pair<std::string, Done> job;
    if (!worker_.awaitQueued([&](Waiting& waiting) {
          job = std::move(waiting.front());
          waiting.pop_front();
        }))
      return;
    HistoryAnswer answer;
    // Twice when the first try met a layout other than the one it knew.
    for (int tries = 0; tries < 2; ++tries) {
      const std::optional<Layout> layout = reads.layout();
      if (!layout) break;
      if (!layout->history) {
        answer.missing = historyMissingDocument(historyMigrations(*layout));
        break;
      }
      if (auto rows = reads.roomAt(job.first)) {
        answer.body =
            roomDocument(isoFromDatabase(job.first), roomArray(*rows));
        break;
      }
      // A missing table or column marks the layout stale, so layout() looks it up again on the
      // second try. After another kind of failure a retry would gain nothing, and the answer stays
      // empty.
      if (!reads.layoutChanged()) break;
    }
    job.second(std::move(answer));
    // The tests' stand-in for a thread that lags before it lets go of the
    // request it answered.
    static const long linger =
        test_hooks::number("INTERCOM_TEST_HISTORY_LINGER_MS").value_or(0);
    if (linger > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  }
}

}  // namespace intercom::board
