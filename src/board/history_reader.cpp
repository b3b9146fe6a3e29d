/*
 * Reads past room states from the database on one thread of its own, so that submit never waits
 * for a read. Requests pass through a bounded queue under mutex_, and the thread takes them oldest
 * first. Each request taken has its callback run on that thread, with the document or with
 * nothing.
 */
#include "history_reader.h"

#include "board_connection.h"
#include "documents.h"
#include "iso_time.h"
#include "room_reads.h"
#include "test_hooks.h"

namespace {
// A request being read has left the queue and no longer counts.
constexpr size_t kMaxWaiting = 8;
}  // namespace

HistoryReader::HistoryReader(ConnectionSettings settings)
    : settings_(std::move(settings)), thread_([this] { run(); }) {}

HistoryReader::~HistoryReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool HistoryReader::submit(std::string instant, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) return false;
    waiting_.emplace_back(std::move(instant), std::move(done));
  }
  wake_.notify_one();
  return true;
}

void HistoryReader::run() {
  BoardConnection db(settings_, "board history read");
  for (;;) {
    std::pair<std::string, Done> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Tested before the queue is, so a stop leaves the waiting requests untaken.
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    std::optional<std::string> body;
    // When the read yields nothing, body stays empty and the callback still runs.
    if (auto rows = readRoomAt(db, job.first))
      body = roomDocument(isoFromDatabase(job.first), roomArray(*rows));
    job.second(std::move(body));
    // The tests' stand-in for a thread that lags before it lets go of the
    // request it answered.
    static const long linger =
        test_hooks::number("INTERCOM_TEST_HISTORY_LINGER_MS").value_or(0);
    if (linger > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  }
}
