// The open event streams: each client address's share of them, and the
// events every one is told. On the I/O thread; it outlives every
// connection, which leaves it when it goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/event.h"
#include "net/address_shares.h"

namespace intercom::board {

// An open event stream; receives events already framed.
class EventSink {
 public:
  virtual void push(EventPtr event) = 0;
  // The same, but an event of the same `tag` still waiting to be sent is
  // replaced by this one: a reader that lags gets the latest, not a queue.
  virtual void pushLatest(EventPtr event, long long tag) = 0;

 protected:
  ~EventSink() = default;
};

class EventStreams {
 public:
  // A heartbeat every `keepAlive`; at most `perAddress` streams to one
  // client address.
  EventStreams(std::chrono::milliseconds keepAlive, size_t perAddress);
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // False, and nothing subscribed, when `client` holds its share of streams.
  bool subscribe(EventSink* sink, const std::string& client);
  void unsubscribe(EventSink* sink);

  // An event for every stream.
  void broadcast(EventPtr event);
  // The same by EventSink::pushLatest.
  void announce(long long tag, EventPtr event);
  // The keep-alive, for every stream; every keepAlive.
  void heartbeat();

  // What a new stream starts with: how soon to come back, `current` (what
  // the stream is about, as it is now), and the keep-alive, which tells the
  // page how often to expect one.
  std::vector<EventPtr> openingEvents(std::vector<EventPtr> current) const;

  size_t open() const { return streams_.size(); }
  // Streams refused because their client held its share.
  std::uint64_t overShare() const { return overShare_; }

 private:
  void forEachStream(const std::function<void(EventSink&)>& tell);

  size_t perAddress_;
  EventPtr keepAlive_;
  std::map<EventSink*, std::string> streams_;  // to whose client
  AddressShares shares_;
  std::uint64_t overShare_ = 0;
};

}  // namespace intercom::board
