/*
 * Keeps the JSON text of each muster under its key and turns changes into server-sent events at a
 * limited rate. A change drops the kept text, notes the key and arms one timer; when that fires,
 * announce() rebuilds the text of each noted muster still in the shown book, sends it and runs the
 * afterwards hook. Kept texts, noted keys and timer are shared without a lock, so calls must stay
 * on one thread.
 */
#include "muster/ledger/muster_events.h"

#include <algorithm>

namespace intercom::board {

namespace {

EventPtr eventOf(const std::string& document) {
  // The blank line ends the event, so the document must hold no raw line break.
  return makeEvent("event: muster\ndata: " + document + "\n\n");
}

}  // namespace

MusterEvents::MusterEvents(boost::asio::any_io_executor io,
                           std::chrono::milliseconds every, const Book& shown,
                           const Unstored& unstored, Announce announce,
                           std::function<void()> afterwards)
    : later_(io),
      every_(every),
      shown_(shown),
      unstored_(unstored),
      announce_(std::move(announce)),
      afterwards_(std::move(afterwards)),
      timer_(io) {}

std::shared_ptr<const std::string> MusterEvents::document(
    const Muster& muster) {
  // A key not asked for since its last change gets a null slot here, filled below.
  auto& document = documents_[muster.key().bytes];
  if (!document)
    document = std::make_shared<const std::string>(
        muster.document(unstored_.pending(muster.key().bytes)));
  return document;
}

void MusterEvents::setOpening(const Muster& open) {
  opening_ = eventOf(*document(open));
}

void MusterEvents::changed(const Muster& muster) {
  documents_.erase(muster.key().bytes);
  dirty_.insert(muster.key().bytes);
  // An armed timer picks this key up too, since announce() reads the whole set.
  if (due_) return;
  due_ = true;
  // With an interval of 500 ms and the last round 200 ms ago this waits 300 ms; after a longer
  // quiet it fires at once.
  timer_.expires_at(std::max(std::chrono::steady_clock::now(), last_ + every_));
  timer_.async_wait(
      [this, alive = later_.alive()](boost::system::error_code error) {
        if (!error && alive.lock()) announce();
      });
}

void MusterEvents::announce() {
  due_ = false;
  last_ = std::chrono::steady_clock::now();
  for (const KeyBytes& key : dirty_) {
    const auto found = shown_.musters.find(key);
    if (found == shown_.musters.end()) continue;
    auto event = eventOf(*document(found->second));
    if (shown_.open == key) opening_ = event;
    announce_(found->second.id(), std::move(event));
  }
  dirty_.clear();
  if (!shown_.open) opening_.reset();
  afterwards_();
}

}  // namespace intercom::board
