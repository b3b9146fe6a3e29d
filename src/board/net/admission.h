// Every connection's place under the board's cap and under its client
// address's share, so that one client (or one runaway script) cannot lock
// everyone else out. A connection holds its place as an Admission, given
// back when the token goes, on whatever path: a Session owns it, so a
// Session that never came to be (its constructor threw) holds no place
// either. On the I/O thread; the gate outlives every connection.
//
// The shares alone would let a few addresses fill the board between them.
// So when it is full, a newcomer still gets in: the address holding the
// most connections (more than the newcomer's) gives up the one of them that
// has waited longest for a request. A connection mid-request, or an event
// stream, is never given up: only one that a client can open again at no
// loss.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/reply.h"
#include "net/client_address.h"

namespace intercom::board {

class ConnectionGate;

class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept
      : gate_(other.gate_), place_(other.place_), overShare_(other.overShare_) {
    other.gate_ = nullptr;
  }
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { release(); }
  explicit operator bool() const { return gate_ != nullptr; }
  // Past its address's share: its request is answered 503, and it goes.
  bool overShare() const { return overShare_; }

  // The connection waits for a request (or for the first): the board may
  // take its place back for a newcomer, and then calls `giveUp`, which
  // closes it; its place is free already then.
  void waiting(std::function<void()> giveUp);
  // It serves a request, or is an event stream: it keeps its place.
  void busy();

 private:
  friend class ConnectionGate;
  Admission(ConnectionGate* gate, std::uint64_t place, bool overShare)
      : gate_(gate), place_(place), overShare_(overShare) {}
  void release();
  ConnectionGate* gate_ = nullptr;
  std::uint64_t place_ = 0;
  bool overShare_ = false;
};

struct ConnectionCounts {
  std::uint64_t open = 0;
  std::uint64_t refused = 0;    // closed at once
  std::uint64_t overShare = 0;  // answered 503: their address held its share
  std::uint64_t givenUp = 0;    // idle ones closed for a newcomer
};

class ConnectionGate {
 public:
  // At most `cap` connections, `perAddress` of them from one address; the
  // connections of `proxies` count against the cap alone.
  ConnectionGate(size_t cap, size_t perAddress, TrustedProxies proxies);
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // An empty token when the cap is reached and no address holding more
  // than `peer` has an idle connection to give up, or `peer` is far past
  // its share; one that is overShare() just past it.
  Admission admit(const std::string& peer);
  const ConnectionCounts& counts() const { return counts_; }

 private:
  friend class Admission;
  struct Place {
    std::string peer;
    std::optional<std::uint64_t> idleSince;  // its turn among the idle
    std::function<void()> giveUp;
  };
  // What one peer holds: its connections, and its idle ones oldest first.
  struct Holder {
    size_t held = 0;
    std::map<std::uint64_t, std::uint64_t> idle;  // since -> place
  };

  bool makeRoomFor(size_t newcomerHolds);
  void setIdle(std::uint64_t place, std::function<void()> giveUp);
  void setBusy(std::uint64_t place);
  // Takes the place out of the tables, if it is still there.
  void leave(std::uint64_t place);

  size_t cap_, perAddress_;
  TrustedProxies proxies_;
  std::unordered_map<std::uint64_t, Place> places_;
  std::unordered_map<std::string, Holder> holders_;
  std::uint64_t next_ = 0;  // numbers places and turns alike
  ConnectionCounts counts_;
};

// The answer to a client past its share of `what`, e.g. "connections".
Reply overShareReply(const char* what);

}  // namespace intercom::board
