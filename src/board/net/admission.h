// Every connection's place under the board's cap and under its client
// address's share, so that one client (or one runaway script) cannot lock
// everyone else out. A connection holds its place as an Admission, given
// back when the token goes, on whatever path: a Session owns it, so a
// Session that never came to be (its constructor threw) holds no place
// either. On the I/O thread; the gate outlives every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/reply.h"
#include "net/address_shares.h"
#include "net/client_address.h"

namespace intercom::board {

class ConnectionGate;

class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept
      : gate_(other.gate_),
        address_(std::move(other.address_)),
        overShare_(other.overShare_) {
    other.gate_ = nullptr;
  }
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { release(); }
  explicit operator bool() const { return gate_ != nullptr; }
  // Past its address's share: its request is answered 503, and it goes.
  bool overShare() const { return overShare_; }

 private:
  friend class ConnectionGate;
  Admission(ConnectionGate* gate, std::optional<std::string> address,
            bool overShare)
      : gate_(gate), address_(std::move(address)), overShare_(overShare) {}
  void release();
  ConnectionGate* gate_ = nullptr;
  std::optional<std::string> address_;  // whose share it counts in, if any
  bool overShare_ = false;
};

struct ConnectionCounts {
  std::uint64_t open = 0;
  std::uint64_t refused = 0;    // closed at once
  std::uint64_t overShare = 0;  // answered 503: their address held its share
};

class ConnectionGate {
 public:
  // At most `cap` connections, `perAddress` of them from one address; the
  // connections of `proxies` count against the cap alone.
  ConnectionGate(size_t cap, size_t perAddress, TrustedProxies proxies);
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // An empty token when the cap is reached, or `peer` is far past its
  // share; one that is overShare() just past it.
  Admission admit(const std::string& peer);
  const ConnectionCounts& counts() const { return counts_; }

 private:
  friend class Admission;
  void leave(const std::optional<std::string>& address);

  size_t cap_, perAddress_;
  TrustedProxies proxies_;
  AddressShares shares_;
  ConnectionCounts counts_;
};

// The answer to a client past its share of `what`, e.g. "connections".
Reply overShareReply(const char* what);

}  // namespace intercom::board
