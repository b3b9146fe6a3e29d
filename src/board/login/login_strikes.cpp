/*
 * Counts the failures of each address and turns them into delays, then into a lock. begin() and
 * end() go around a password check, while failed() and succeeded() record how it went. table_ and
 * age_ hold the same addresses, and each entry keeps its place in age_, so moving it to the newest
 * end or forgetting it takes no search. With a capacity of 0 nothing is counted: begin() lets
 * everything through and failed() gives no penalty.
 */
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
// Users per address whose failures can be forgiven apart.
constexpr size_t kUsersKept = 8;
}  // namespace

std::chrono::seconds LoginStrikes::lockedFor(const std::string& address,
                                             Clock::time_point now) const {
  const auto found = table_.find(address);
  if (found == table_.end() || found->second.lockedUntil <= now) return {};
  // The cast cuts off the fraction, so a second is added: 59.4 s left gives 60. A lock still
  // running thus never reads as zero, which begin() takes for unlocked.
  return std::chrono::duration_cast<std::chrono::seconds>(
             found->second.lockedUntil - now) +
         std::chrono::seconds(1);
}

// The entry of `address`, made if new, as the newest in the table; its
// failures forgotten when they are old.
LoginStrikes::Strikes& LoginStrikes::touch(const std::string& address,
                                           Clock::time_point now) {
  auto found = table_.find(address);
  if (found == table_.end()) {
    if (table_.size() >= capacity_) {
      // The table entry goes first, as its key is read from the front of age_.
      table_.erase(age_.front());
      age_.pop_front();
    }
    age_.push_back(address);
    found = table_.emplace(address, Strikes{}).first;
    found->second.place = std::prev(age_.end());
  } else {
    // Splicing moves the node without copying it, so `place` stays valid.
    age_.splice(age_.end(), age_, found->second.place);
  }
  Strikes& strikes = found->second;
  // Only the counts are reset; `checking` and `lockedUntil` stay, as checks under way must still
  // be matched by end().
  if (now - strikes.lastFailure > kForgetAfter) {
    strikes.failures = 0;
    strikes.byUser.clear();
  }
  return strikes;
}

void LoginStrikes::forgetIfEmpty(
    std::unordered_map<std::string, Strikes>::iterator found) {
  const Strikes& strikes = found->second;
  if (strikes.failures > 0 || strikes.checking > 0 ||
      strikes.lockedUntil > Clock::now())
    return;
  // `strikes` refers into the table entry, so its place in age_ is used before the entry is
  // erased.
  age_.erase(strikes.place);
  table_.erase(found);
}

bool LoginStrikes::begin(const std::string& address, Clock::time_point now) {
  if (capacity_ == 0) return true;
  if (lockedFor(address, now).count() > 0) return false;
  Strikes& strikes = touch(address, now);
  // With 7 failures and 3 checks under way the sum is 10, and an eleventh guess is refused before
  // it starts.
  if (strikes.failures + strikes.checking >= kLockAt) return false;
  ++strikes.checking;
  return true;
}

void LoginStrikes::end(const std::string& address) {
  const auto found = table_.find(address);
  // The entry may have been pushed out of a full table while the check ran, and a fresh one for
  // the same address starts with no checks.
  if (found == table_.end() || found->second.checking == 0) return;
  --found->second.checking;
  forgetIfEmpty(found);
}

LoginStrikes::Penalty LoginStrikes::failed(const std::string& address,
                                           const std::string& user,
                                           Clock::time_point now) {
  if (capacity_ == 0) return {};
  Strikes& strikes = touch(address, now);
  strikes.lastFailure = now;
  ++strikes.failures;
  int* mine = nullptr;
  if (!user.empty()) {
    auto named = std::find_if(strikes.byUser.begin(), strikes.byUser.end(),
                              [&](const auto& kept) { return kept.first == user; });
    if (named == strikes.byUser.end() && strikes.byUser.size() < kUsersKept)
      named = strikes.byUser.insert(named, {user, 0});
    if (named != strikes.byUser.end()) mine = &(++named->second);
  }
  Penalty penalty;
  if (strikes.failures >= kLockAt) {
    strikes.lockedUntil = now + kLockFor;
    // One more failure after the lock locks again.
    strikes.failures = kLockAt - 1;
    // The sum was just set back from 10 to 9, so the user's part goes back by one too. Otherwise
    // the parts could add up to more than the sum they belong to.
    if (mine) --*mine;
    penalty.locked = true;
    penalty.retryAfter =
        std::chrono::duration_cast<std::chrono::seconds>(kLockFor);
  } else if (strikes.failures > kFreeFailures) {
    // The fourth failure waits 250 ms, the fifth 500 ms, the ninth 1500 ms.
    penalty.delay = std::min<std::chrono::milliseconds>(
        kStepDelay * (strikes.failures - kFreeFailures), kMaxDelay);
  }
  return penalty;
}

void LoginStrikes::succeeded(const std::string& address,
                             const std::string& user) {
  const auto found = table_.find(address);
  if (found == table_.end()) return;
  Strikes& strikes = found->second;
  const auto named =
      std::find_if(strikes.byUser.begin(), strikes.byUser.end(),
                   [&](const auto& kept) { return kept.first == user; });
  if (named == strikes.byUser.end()) return;
  // With 6 failures, 2 of them this user's, 4 remain against the address. The lock time is left as
  // it is.
  strikes.failures = std::max(0, strikes.failures - named->second);
  strikes.byUser.erase(named);
  forgetIfEmpty(found);
}

}  // namespace intercom::board
