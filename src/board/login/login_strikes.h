// Failed logins by client address, so that an address that keeps guessing
// is slowed down and then turned away for a while. The table has a bound:
// when it is full, the address whose last failure is the oldest is
// forgotten first, never one that failed a moment ago.
// Used on the I/O thread only.
#pragma once

#include <chrono>
#include <list>
#include <string>
#include <unordered_map>

namespace intercom::board {

class LoginStrikes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 4096;

  explicit LoginStrikes(size_t capacity = kCapacity) : capacity_(capacity) {}

  // How much longer `address` is turned away; zero when it is not.
  std::chrono::seconds lockedFor(const std::string& address,
                                 Clock::time_point now) const;

  struct Penalty {
    bool locked = false;                 // turned away from now on
    std::chrono::milliseconds delay{0};  // else: answer after this
    std::chrono::seconds retryAfter{0};
  };
  Penalty failed(const std::string& address, Clock::time_point now);
  // Forgets the failures of `address` alone.
  void succeeded(const std::string& address);

  bool remembers(const std::string& address) const {
    return table_.count(address) != 0;
  }
  size_t size() const { return table_.size(); }

 private:
  struct Strikes {
    int failures = 0;
    Clock::time_point last, lockedUntil;
    std::list<std::string>::iterator place;  // in age_
  };
  size_t capacity_;
  std::unordered_map<std::string, Strikes> table_;
  std::list<std::string> age_;  // by last failure, oldest first
};

}  // namespace intercom::board
