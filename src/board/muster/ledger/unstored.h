// The actions that are safe and not in the database yet, by their seq, and
// how many of each muster's they are: its document's "pending".
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "muster/ledger/book.h"

namespace intercom::board {

class Unstored {
 public:
  void add(std::uint64_t seq, const KeyBytes& muster) {
    bySeq_[seq] = muster;
    ++counts_[muster];
  }
  // The database holds every action up to `through`: the musters of those
  // it held not before, one for each, in order.
  std::vector<KeyBytes> stored(std::uint64_t through) {
    std::vector<KeyBytes> musters;
    for (auto it = bySeq_.begin();
         it != bySeq_.end() && it->first <= through;) {
      const KeyBytes key = it->second;
      it = bySeq_.erase(it);
      if (auto count = counts_.find(key);
          count != counts_.end() && --count->second == 0)
        counts_.erase(count);
      musters.push_back(key);
    }
    return musters;
  }
  size_t pending(const KeyBytes& muster) const {
    const auto found = counts_.find(muster);
    return found == counts_.end() ? 0 : found->second;
  }
  bool empty() const { return bySeq_.empty(); }

 private:
  std::map<std::uint64_t, KeyBytes> bySeq_;
  std::map<KeyBytes, size_t> counts_;
};

}  // namespace intercom::board
