// Callbacks waiting for another thread's answer, by the number of the ask.
// The other thread is handed the number only: what a callback owns (a
// viewer's connection) lives and dies on the thread that keeps this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace intercom::board {

template <class Waiter>
class Asks {
 public:
  // The number the answer is to come back with.
  std::uint64_t wait(Waiter waiter) {
    const std::uint64_t ask = ++last_;
    waiting_.emplace(ask, std::move(waiter));
    return ask;
  }
  // The waiter of `ask`, no longer waiting; nothing when it went already.
  std::optional<Waiter> take(std::uint64_t ask) {
    const auto found = waiting_.find(ask);
    if (found == waiting_.end()) return std::nullopt;
    std::optional<Waiter> waiter(std::move(found->second));
    waiting_.erase(found);
    return waiter;
  }
  void clear() { waiting_.clear(); }

 private:
  std::map<std::uint64_t, Waiter> waiting_;
  std::uint64_t last_ = 0;
};

}  // namespace intercom::board
