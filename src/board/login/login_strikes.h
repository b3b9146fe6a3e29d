// Failed logins by client address, so that an address that keeps guessing
// is slowed down and then turned away for a while. What locks an address is
// the sum of its failures, whoever they were for; a user's success forgives
// that user's failures from there alone, so that someone who knows one
// password cannot buy more guesses at another's. A check under way counts
// as a failure until it ends: guesses sent all at once get no more tries
// than guesses sent one by one.
// The table has a bound: when it is full, the address last active the
// longest ago is forgotten first, never one that failed a moment ago.
// Used on the I/O thread only.
#pragma once

#include <chrono>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace intercom::board {

class LoginStrikes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 4096;

  explicit LoginStrikes(size_t capacity = kCapacity) : capacity_(capacity) {}

  // How much longer `address` is turned away; zero when it is not.
  std::chrono::seconds lockedFor(const std::string& address,
                                 Clock::time_point now) const;

  // A password check from `address` is about to start; false when the
  // address has no guess left (locked, or its failures and the checks
  // under way already reach the lock). Each true is followed by one end().
  bool begin(const std::string& address, Clock::time_point now);
  void end(const std::string& address);

  struct Penalty {
    bool locked = false;                 // turned away from now on
    std::chrono::milliseconds delay{0};  // else: answer after this
    std::chrono::seconds retryAfter{0};
  };
  // A failure from `address` for `user` ("" when the name is unknown).
  Penalty failed(const std::string& address, const std::string& user,
                 Clock::time_point now);
  // Forgets the failures for `user` from `address`, and no others.
  void succeeded(const std::string& address, const std::string& user);

  bool remembers(const std::string& address) const {
    return table_.count(address) != 0;
  }
  size_t size() const { return table_.size(); }

 private:
  struct Strikes {
    int failures = 0;  // of every user, what locks
    int checking = 0;  // checks under way
    // The part of `failures` each known user had, for a few users; the
    // rest (unknown names, users past the few) is never forgiven.
    std::vector<std::pair<std::string, int>> byUser;
    Clock::time_point lastFailure, lockedUntil;
    std::list<std::string>::iterator place;  // in age_
  };
  Strikes& touch(const std::string& address, Clock::time_point now);
  void forgetIfEmpty(std::unordered_map<std::string, Strikes>::iterator found);

  size_t capacity_;
  std::unordered_map<std::string, Strikes> table_;
  std::list<std::string> age_;  // by last activity, oldest first
};

}  // namespace intercom::board
