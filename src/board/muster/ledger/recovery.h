// What the database says of the musters, read at start and, without a
// journal, again after a write the database may or may not have taken.
// Without a journal what the board holds is what the database holds only
// once such a read is in: until then no write is taken, and a request that
// depends on the database waits for the read under way. A read that fails
// is tried again every `retryEvery`.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>

#include "muster/ledger/later.h"
#include "muster/muster_store.h"

namespace intercom::board {

class Recovery {
 public:
  // What a read found, for the musters the board holds to take in.
  using Adopt = std::function<void(MusterStore::Recovery)>;

  Recovery(boost::asio::any_io_executor io, MusterStore& store, bool journalled,
           std::chrono::milliseconds retryEvery, Adopt adopt);

  // Reads, unless a read is under way.
  void read();
  // Without a journal: a write failed, and the database may or may not
  // hold it.
  void doubt() {
    read_ = false;
    read();
  }

  // What the board holds is what the database holds, or newer (a journal).
  bool current() const { return journalled_ || read_; }
  bool everCurrent() const { return journalled_ || ever_; }

  // Whether a request waits for the read under way: a write while the
  // board is not current, a read until it ever was; not more than a bound
  // of them, the rest are answered at once.
  bool mustWait(bool write) const;
  // Runs `request` once the read under way is answered, whatever it found.
  void whenRead(std::function<void()> request) {
    waiting_.push_back(std::move(request));
  }

 private:
  void answered(MusterStore::Recovery found);

  Later later_;
  MusterStore& store_;
  bool journalled_;
  std::chrono::milliseconds retryEvery_;
  Adopt adopt_;
  bool reading_ = false;
  // Without a journal: whether the board holds what the database holds
  // (false at start and after a doubtful write, until it has been read).
  bool read_ = false;
  bool ever_ = false;
  std::deque<std::function<void()>> waiting_;
  boost::asio::steady_timer retry_;
};

}  // namespace intercom::board
