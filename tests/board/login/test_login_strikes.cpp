// The table of failed logins per address.
#include <gtest/gtest.h>

#include "login/login_strikes.h"

using intercom::board::LoginStrikes;

namespace {

using Strikes = LoginStrikes;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Failures from one address: three answered at once, then later and later,
// the tenth turned away for a minute; a success forgets that address alone.
TEST(LoginStrikes, SlowDownThenLockThenForget) {
  Strikes strikes;
  const auto t0 = Strikes::Clock::now();
  const long long delays[] = {0, 0, 0, 250, 500, 750, 1000, 1250, 1500};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i + 1);
    const auto penalty = strikes.failed("a", t0);
    EXPECT_FALSE(penalty.locked);
    EXPECT_EQ(penalty.delay, milliseconds(delays[i]));
    strikes.failed("b", t0);
  }
  const auto tenth = strikes.failed("a", t0);
  EXPECT_TRUE(tenth.locked);
  EXPECT_EQ(tenth.retryAfter, seconds(60));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(30)), seconds(31));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(60)), seconds(0));
  // One more failure once the lock is over locks again.
  EXPECT_TRUE(strikes.failed("a", t0 + seconds(61)).locked);
  // Failures a quarter of an hour apart start the count again.
  Strikes later;
  for (int i = 0; i < 9; ++i) later.failed("c", t0);
  EXPECT_FALSE(later.failed("c", t0 + std::chrono::minutes(16)).locked);
  EXPECT_EQ(later.failed("c", t0 + std::chrono::minutes(16)).delay,
            milliseconds(0));

  // "b" is one failure short of a lock; "a"'s success leaves it so.
  strikes.succeeded("a");
  EXPECT_FALSE(strikes.remembers("a"));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(62)), seconds(0));
  EXPECT_TRUE(strikes.failed("b", t0 + seconds(62)).locked);
}

// Full, the table forgets the address whose last failure is the oldest.
TEST(LoginStrikes, FullForgetsTheOldestFailureFirst) {
  Strikes strikes(3);
  const auto t0 = Strikes::Clock::now();
  strikes.failed("a", t0);
  strikes.failed("b", t0 + seconds(1));
  strikes.failed("c", t0 + seconds(2));
  strikes.failed("a", t0 + seconds(3));  // now the newest
  strikes.failed("d", t0 + seconds(4));
  EXPECT_FALSE(strikes.remembers("b"));
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(strikes.remembers(kept));
  strikes.failed("e", t0 + seconds(5));
  EXPECT_FALSE(strikes.remembers("c"));
  strikes.succeeded("d");  // a place freed: nobody else goes
  strikes.failed("f", t0 + seconds(6));
  for (const char* kept : {"a", "e", "f"}) EXPECT_TRUE(strikes.remembers(kept));
  EXPECT_EQ(strikes.size(), 3u);
  strikes.failed("g", t0 + seconds(7));
  EXPECT_FALSE(strikes.remembers("a"));
  EXPECT_EQ(strikes.size(), 3u);
}

}  // namespace
