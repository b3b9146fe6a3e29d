// The password checks waiting for a thread of the pool, served in turn by
// client address: one address that sends hundreds of checks makes another's
// one check wait for one round, not for all of them. Each address may hold
// a few places, and a full queue makes room for a newcomer: the address
// holding the most places gives up its newest one. On the I/O thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>

namespace intercom::board {

class CheckQueue {
 public:
  struct Job {
    std::string address;
    std::function<void()> run;      // starts the check
    std::function<void()> dropped;  // answers it, when it never runs
  };

  CheckQueue(size_t total, size_t perAddress)
      : total_(total), perAddress_(perAddress) {}

  // Queues `job`; false when its address holds its share already, or the
  // queue is full of addresses holding no more than it. A job it gave up
  // for `job` is in `displaced`.
  bool push(Job job, std::optional<Job>& displaced);
  // The next job, the addresses in turn; nothing when none waits.
  std::optional<Job> next();
  size_t size() const { return size_; }

 private:
  struct Waiting {
    std::string address;
    std::deque<Job> jobs;
  };
  std::list<Waiting>::iterator find(const std::string& address);

  size_t total_, perAddress_;
  size_t size_ = 0;
  std::list<Waiting> turns_;  // the address to serve next first
};

}  // namespace intercom::board
