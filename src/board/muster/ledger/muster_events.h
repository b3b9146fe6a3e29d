// The musters' documents and events: a document is made once per change,
// the first time it is asked for, and a muster's event goes out at most
// every `every`, with every change since, to every stream.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "http/event.h"
#include "muster/ledger/book.h"
#include "muster/ledger/later.h"
#include "muster/ledger/unstored.h"

namespace intercom::board {

class MusterEvents {
 public:
  // An event for every stream; a stream that still has an older one of the
  // same muster waiting gets this one instead.
  using Announce = std::function<void(long long tag, EventPtr)>;

  // Of the musters in `shown`, with their pending counts from `unstored`;
  // `afterwards` runs after each round of events.
  MusterEvents(boost::asio::any_io_executor io, std::chrono::milliseconds every,
               const Book& shown, const Unstored& unstored, Announce announce,
               std::function<void()> afterwards);

  // The API's document of a muster in `shown`.
  std::shared_ptr<const std::string> document(const Muster& muster);
  // Its document is new, and its event due.
  void changed(const Muster& muster);
  // No longer held.
  void forget(const KeyBytes& key) { documents_.erase(key); }

  // The open muster's event, for a stream that opens; null when none.
  EventPtr opening() const { return opening_; }
  void setOpening(const Muster& open);
  void noneOpen() { opening_.reset(); }

 private:
  void announce();

  Later later_;
  std::chrono::milliseconds every_;
  const Book& shown_;
  const Unstored& unstored_;
  Announce announce_;
  std::function<void()> afterwards_;
  std::map<KeyBytes, std::shared_ptr<const std::string>> documents_;
  std::set<KeyBytes> dirty_;
  EventPtr opening_;
  boost::asio::steady_timer timer_;
  bool due_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace intercom::board
