// The board's worker threads' one skeleton: what a stop does to the work
// being done and the work queued, and work that falls due at a time or when
// another thread hands something over.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "common/worker.h"

namespace {

using namespace std::chrono_literals;
using Queue = std::deque<int>;
using QueueWorker = intercom::board::Worker<Queue>;
using Clock = QueueWorker::Clock;
constexpr auto kBound = 30s;  // for what should take no time at all

// Holds its worker as the board's threads do: last. Busy with its first
// item until it is told to stop, as a write waiting on a lost database is.
struct Taker {
  Taker(QueueWorker::AtStop atStop, std::vector<int>& taken, bool& busyStopped,
        std::promise<void>& busy)
      : taken(taken),
        busyStopped(busyStopped),
        busy(busy),
        worker(atStop, [this] { run(); }) {}

  void run() {
    int item = 0;
    while (worker.awaitQueued([&](Queue& queue) {
      item = queue.front();
      queue.pop_front();
    })) {
      taken.push_back(item);
      if (taken.size() == 1) {
        busy.set_value();
        const bool stopped = !worker.sleepUntil(Clock::now() + kBound);
        // Lags before it lets go: a stop that does not wait for the thread
        // reads what follows before it is written.
        std::this_thread::sleep_for(50ms);
        busyStopped = stopped;
      }
    }
  }

  std::vector<int>& taken;
  bool& busyStopped;
  std::promise<void>& busy;
  QueueWorker worker;
};

TEST(BoardWorker, AStopWaitsForTheWorkUnderWayThenDropsOrFinishesTheQueue) {
  struct Case {
    QueueWorker::AtStop atStop;
    std::vector<int> taken;
  } cases[] = {
      // The history reader and the store: what waits is dropped.
      {QueueWorker::AtStop::drop, {1}},
      // The journal's writer: what was handed to it still goes on disk.
      {QueueWorker::AtStop::finish, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken.size());
    // The thread's alone until it is joined.
    std::vector<int> taken;
    bool busyStopped = false;
    std::promise<void> busy;
    {
      Taker taker(c.atStop, taken, busyStopped, busy);
      taker.worker.with([](Queue& queue) { queue = {1, 2, 3}; });
      ASSERT_EQ(busy.get_future().wait_for(kBound), std::future_status::ready);
      // A stop before the one going stops it (as the poller's owner does).
      taker.worker.stop();
    }
    EXPECT_TRUE(busyStopped) << "the sleep ran out rather than being stopped";
    EXPECT_EQ(taken, c.taken);
  }
}

// Work due at an instant, as the store's next try of a write is.
struct Appointment {
  Clock::time_point due = QueueWorker::kNever;
  std::promise<Clock::time_point> kept;
};
using AppointmentWorker = intercom::board::Worker<Appointment>;

struct Keeper {
  Keeper() : worker(AppointmentWorker::AtStop::drop, [this] { run(); }) {}

  void run() {
    while (worker.await(
        [](const Appointment& appointment) { return appointment.due; },
        [](Appointment& appointment) {
          appointment.due = AppointmentWorker::kNever;
          appointment.kept.set_value(Clock::now());
        })) {
    }
  }

  std::future<Clock::time_point> book(Clock::time_point due) {
    return worker.with([due](Appointment& appointment) {
      appointment.due = due;
      appointment.kept = {};
      return appointment.kept.get_future();
    });
  }

  AppointmentWorker worker;
};

TEST(BoardWorker, WorkIsTakenWhenItFallsDueAndNotBefore) {
  Keeper keeper;
  const Clock::time_point due = Clock::now() + 50ms;
  std::future<Clock::time_point> kept = keeper.book(due);
  ASSERT_EQ(kept.wait_for(kBound), std::future_status::ready);
  EXPECT_GE(kept.get(), due);

  // Due in an hour, then due now (a read comes while a write waits for its
  // next try): the change wakes the thread, which does not sleep on.
  std::future<Clock::time_point> later = keeper.book(Clock::now() + 1h);
  keeper.worker.with([](Appointment& appointment) {
    appointment.due = AppointmentWorker::kNow;
  });
  EXPECT_EQ(later.wait_for(kBound), std::future_status::ready);
}

}  // namespace
