// The queue of password checks: addresses in turn, a few places each, and
// a full queue making room for a newcomer.
#include <gtest/gtest.h>

#include "login/check_queue.h"

using intercom::board::CheckQueue;

namespace {

// Queues a job of `address` that writes its name to `log` when run or
// dropped; whether the queue took it.
bool push(CheckQueue& queue, const std::string& address, const std::string& name,
          std::string& log) {
  std::optional<CheckQueue::Job> displaced;
  const bool taken = queue.push(
      {address, [&log, name] { log += name + " "; },
       [&log, name] { log += "-" + name + " "; }},
      displaced);
  if (displaced) displaced->dropped();
  return taken;
}

std::string drain(CheckQueue& queue, std::string& log) {
  for (int i = 0; i < 100; ++i) {
    auto job = queue.next();
    if (!job) break;
    job->run();
  }
  return log;
}

TEST(CheckQueue, AddressesTakeTurnsEachWithAFewPlaces) {
  CheckQueue queue(64, 3);
  std::string log;
  for (const char* name : {"a1", "a2", "a3"}) EXPECT_TRUE(push(queue, "a", name, log));
  EXPECT_FALSE(push(queue, "a", "a4", log));  // "a" has its share
  EXPECT_TRUE(push(queue, "b", "b1", log));
  EXPECT_TRUE(push(queue, "c", "c1", log));
  EXPECT_TRUE(push(queue, "b", "b2", log));
  EXPECT_EQ(queue.size(), 6u);
  EXPECT_EQ(drain(queue, log), "a1 b1 c1 a2 b2 a3 ");
  EXPECT_EQ(queue.size(), 0u);
  // Emptied, an address has its places again.
  log.clear();
  for (const char* name : {"a5", "a6", "a7"}) EXPECT_TRUE(push(queue, "a", name, log));
  EXPECT_EQ(drain(queue, log), "a5 a6 a7 ");
}

// Full, the queue takes a newcomer's job in place of the newest job of the
// address holding the most, and refuses it when none holds more than one
// beyond what the newcomer holds.
TEST(CheckQueue, AFullQueueMakesRoomForANewcomer) {
  CheckQueue queue(4, 3);
  std::string log;
  for (const char* name : {"a1", "a2", "a3"}) push(queue, "a", name, log);
  EXPECT_TRUE(push(queue, "b", "b1", log));
  EXPECT_TRUE(push(queue, "c", "c1", log));  // "a" gives up a3
  EXPECT_EQ(log, "-a3 ");
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_TRUE(push(queue, "d", "d1", log));  // "a" gives up a2
  EXPECT_EQ(log, "-a3 -a2 ");
  EXPECT_FALSE(push(queue, "b", "b2", log));  // each holds one now
  EXPECT_FALSE(push(queue, "e", "e1", log));
  EXPECT_EQ(drain(queue, log), "-a3 -a2 a1 b1 c1 d1 ");
}

}  // namespace
