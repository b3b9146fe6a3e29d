// A thread of its own and the state it shares with the threads that hand it
// work (a queue, most often). That state lives under the worker's mutex, and
// the thread sleeps on the worker's condition variable until work is due or
// it is told to stop. Started when made; stopped and joined when it goes, so
// an owner that holds its worker as its last member has the thread gone
// before anything the thread uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace intercom::board {

struct NothingShared {};

template <class Shared = NothingShared>
class Worker {
 public:
  using Clock = std::chrono::steady_clock;
  // What a due time may be besides an instant.
  static constexpr Clock::time_point kNow = Clock::time_point::min();
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // What stopping does to the work not taken yet.
  enum class AtStop {
    drop,    // it stays where it is, never taken
    finish,  // what is due is still taken, then the thread ends
  };

  // `body` runs on the new thread, and returns when await or sleepUntil
  // says the worker stops.
  template <class Body>
  Worker(AtStop atStop, Body body)
      : atStop_(atStop), thread_(std::move(body)) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Tells the thread to stop, and waits until it has. Not from the thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Any thread: `use(shared)` under the mutex, then the thread woken to look
  // again. Returns what `use` returns.
  template <class Use>
  decltype(auto) with(Use&& use) {
    // Woken once the mutex is let go (the guards go in reverse order).
    struct Wake {
      std::condition_variable& wake;
      ~Wake() { wake.notify_one(); }
    } wake{wake_};
    std::lock_guard<std::mutex> lock(mutex_);
    return use(shared_);
  }

  // The thread: waits until the time `due(shared)` names has come, then
  // `take(shared)`, both under the mutex; `due` is asked again at every
  // wake. False, with nothing taken, once the worker stops (AtStop::finish:
  // once it stops with nothing due).
  template <class Due, class Take>
  bool await(Due&& due, Take&& take) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const Clock::time_point when = due(std::as_const(shared_));
      const bool ready = when <= Clock::now();
      if (stopping_ && (atStop_ == AtStop::drop || !ready)) return false;
      if (ready) {
        take(shared_);
        return true;
      }
      if (when == kNever)
        wake_.wait(lock);
      else
        wake_.wait_until(lock, when);
    }
  }

  // await for a queue: the work is due as soon as there is any.
  template <class Take>
  bool awaitQueued(Take&& take) {
    return await(
        [](const Shared& queue) { return queue.empty() ? kNever : kNow; },
        std::forward<Take>(take));
  }

  // The thread: sleeps until `until`. False once the worker stops.
  bool sleepUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_until(lock, until, [this] { return stopping_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  Shared shared_{};
  bool stopping_ = false;
  const AtStop atStop_;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace intercom::board
