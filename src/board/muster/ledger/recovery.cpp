/*
 * Runs one database read at a time, hands a good result to the adopt callback and plans another
 * try after a failed one. Requests queued meanwhile are run once when the read ends, either way.
 * After a good read they run behind adopt_, so they see what it took in.
 */
#include "muster/ledger/recovery.h"

namespace intercom::board {

namespace {

// Requests that wait for the database's read; more are answered.
constexpr size_t kMostWaiting = 256;

}  // namespace

Recovery::Recovery(boost::asio::any_io_executor io, MusterStore& store,
                   bool journalled, std::chrono::milliseconds retryEvery,
                   Adopt adopt)
    : later_(io),
      store_(store),
      journalled_(journalled),
      retryEvery_(retryEvery),
      adopt_(std::move(adopt)),
      retry_(io) {}

bool Recovery::mustWait(bool write) const {
  // With the queue full this says no, so the caller answers at once instead of queueing.
  return !current() && reading_ && (write || !ever_) &&
         waiting_.size() < kMostWaiting;
}

void Recovery::read() {
  if (reading_) return;
  reading_ = true;
  store_.recover(
      [this, post = later_.poster()](MusterStore::Recovery found) mutable {
        post([this, found = std::move(found)]() mutable {
          answered(std::move(found));
        });
      });
}

void Recovery::answered(MusterStore::Recovery found) {
  reading_ = false;
  if (found.ok) {
    read_ = ever_ = true;
    adopt_(std::move(found));
  } else {
    retry_.expires_after(retryEvery_);
    retry_.async_wait(
        [this, alive = later_.alive()](boost::system::error_code error) {
          if (!error && alive.lock()) read();
        });
  }
  // Whatever the read found, those who waited for it are answered.
  std::deque<std::function<void()>> waiting;
  // Swapped out first, so a request that queues itself again while it runs waits for the next read
  // and does not disturb this loop.
  waiting.swap(waiting_);
  for (auto& request : waiting) request();
}

}  // namespace intercom::board
