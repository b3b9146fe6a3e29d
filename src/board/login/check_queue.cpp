/*
 * Keeps one list entry for each address with jobs waiting, its jobs in order of arrival. push()
 * and next() change size_ along with the deques and drop an entry once its deque is empty. So
 * next() can take the front job of the front entry without looking further.
 */
#include "login/check_queue.h"

#include <algorithm>

namespace intercom::board {

std::list<CheckQueue::Waiting>::iterator CheckQueue::find(
    const std::string& address) {
  return std::find_if(turns_.begin(), turns_.end(), [&](const Waiting& w) {
    return w.address == address;
  });
}

bool CheckQueue::push(Job job, std::optional<Job>& displaced) {
  displaced.reset();
  auto mine = find(job.address);
  const size_t held = mine == turns_.end() ? 0 : mine->jobs.size();
  if (held >= perAddress_) return false;
  if (size_ >= total_) {
    const auto most = std::max_element(
        turns_.begin(), turns_.end(), [](const Waiting& a, const Waiting& b) {
          return a.jobs.size() < b.jobs.size();
        });
    // An address holding 1 needs another with at least 3, which then keeps 2 as the newcomer gets
    // its second. The trade thus never just swaps who holds more, and `most` is never `mine`.
    if (most == turns_.end() || most->jobs.size() <= held + 1) return false;
    displaced = std::move(most->jobs.back());
    most->jobs.pop_back();
    --size_;
    if (most->jobs.empty()) turns_.erase(most);
  }
  if (mine == turns_.end())
    mine = turns_.insert(turns_.end(), Waiting{job.address, {}});
  mine->jobs.push_back(std::move(job));
  ++size_;
  return true;
}

std::optional<CheckQueue::Job> CheckQueue::next() {
  if (turns_.empty()) return std::nullopt;
  Job job = std::move(turns_.front().jobs.front());
  turns_.front().jobs.pop_front();
  --size_;
  // Served: the address goes to the back of the line, if it waits still.
  if (turns_.front().jobs.empty())
    turns_.pop_front();
  else
    turns_.splice(turns_.end(), turns_, turns_.begin());
  return job;
}

}  // namespace intercom::board
