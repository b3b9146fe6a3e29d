// How many of something (connections, event streams) each client address
// holds now. An address leaves the table when it holds nothing, so the table
// is never larger than what is open.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace intercom::board {

class AddressShares {
 public:
  size_t held(const std::string& address) const {
    const auto found = held_.find(address);
    return found == held_.end() ? 0 : found->second;
  }
  void take(const std::string& address) { ++held_[address]; }
  void give(const std::string& address) {
    const auto found = held_.find(address);
    if (found != held_.end() && --found->second == 0) held_.erase(found);
  }

 private:
  std::unordered_map<std::string, size_t> held_;
};

}  // namespace intercom::board
