#include "login/login_strikes.h"

#include <algorithm>

namespace intercom::board {

namespace {
// The first few failures are answered at once, the next ones later and
// later, and from kLockAt on the address is turned away.
constexpr int kFreeFailures = 3;
constexpr auto kStepDelay = std::chrono::milliseconds(250);
constexpr auto kMaxDelay = std::chrono::seconds(2);
constexpr int kLockAt = 10;
constexpr auto kLockFor = std::chrono::seconds(60);
// Failures further apart than this start the count again.
constexpr auto kForgetAfter = std::chrono::minutes(15);
}  // namespace

std::chrono::seconds LoginStrikes::lockedFor(const std::string& address,
                                             Clock::time_point now) const {
  const auto found = table_.find(address);
  if (found == table_.end() || found->second.lockedUntil <= now) return {};
  return std::chrono::duration_cast<std::chrono::seconds>(
             found->second.lockedUntil - now) +
         std::chrono::seconds(1);
}

LoginStrikes::Penalty LoginStrikes::failed(const std::string& address,
                                           Clock::time_point now) {
  auto found = table_.find(address);
  if (found == table_.end()) {
    if (capacity_ == 0) return {};
    if (table_.size() >= capacity_) {
      table_.erase(age_.front());
      age_.pop_front();
    }
    age_.push_back(address);
    found = table_.emplace(address, Strikes{}).first;
    found->second.place = std::prev(age_.end());
  } else {
    age_.splice(age_.end(), age_, found->second.place);
  }
  Strikes& strikes = found->second;
  if (now - strikes.last > kForgetAfter) strikes.failures = 0;
  strikes.last = now;
  ++strikes.failures;
  Penalty penalty;
  if (strikes.failures >= kLockAt) {
    strikes.lockedUntil = now + kLockFor;
    // One more failure after the lock locks again.
    strikes.failures = kLockAt - 1;
    penalty.locked = true;
    penalty.retryAfter =
        std::chrono::duration_cast<std::chrono::seconds>(kLockFor);
  } else if (strikes.failures > kFreeFailures) {
    penalty.delay = std::min<std::chrono::milliseconds>(
        kStepDelay * (strikes.failures - kFreeFailures), kMaxDelay);
  }
  return penalty;
}

void LoginStrikes::succeeded(const std::string& address) {
  const auto found = table_.find(address);
  if (found == table_.end()) return;
  age_.erase(found->second.place);
  table_.erase(found);
}

}  // namespace intercom::board
