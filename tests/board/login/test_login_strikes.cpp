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
    const auto penalty = strikes.failed("a", "", t0);
    EXPECT_FALSE(penalty.locked);
    EXPECT_EQ(penalty.delay, milliseconds(delays[i]));
    strikes.failed("b", "", t0);
  }
  const auto tenth = strikes.failed("a", "", t0);
  EXPECT_TRUE(tenth.locked);
  EXPECT_EQ(tenth.retryAfter, seconds(60));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(30)), seconds(31));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(60)), seconds(0));
  // One more failure once the lock is over locks again.
  EXPECT_TRUE(strikes.failed("a", "", t0 + seconds(61)).locked);
  // Failures a quarter of an hour apart start the count again.
  Strikes later;
  for (int i = 0; i < 9; ++i) later.failed("c", "", t0);
  EXPECT_FALSE(later.failed("c", "", t0 + std::chrono::minutes(16)).locked);
  EXPECT_EQ(later.failed("c", "", t0 + std::chrono::minutes(16)).delay,
            milliseconds(0));

  // "b" is one failure short of a lock; a success from "a" leaves it so.
  strikes.succeeded("a", "ana");
  EXPECT_TRUE(strikes.failed("b", "", t0 + seconds(62)).locked);
}

// Full, the table forgets the address whose last failure is the oldest.
TEST(LoginStrikes, FullForgetsTheOldestFailureFirst) {
  Strikes strikes(3);
  const auto t0 = Strikes::Clock::now();
  strikes.failed("a", "", t0);
  strikes.failed("b", "ana", t0 + seconds(1));
  strikes.failed("c", "ana", t0 + seconds(2));
  strikes.failed("a", "ana", t0 + seconds(3));  // now the newest
  strikes.failed("d", "ana", t0 + seconds(4));
  EXPECT_FALSE(strikes.remembers("b"));
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(strikes.remembers(kept));
  strikes.failed("e", "ana", t0 + seconds(5));
  EXPECT_FALSE(strikes.remembers("c"));
  strikes.succeeded("d", "ana");  // a place freed: nobody else goes
  strikes.failed("f", "ana", t0 + seconds(6));
  for (const char* kept : {"a", "e", "f"}) EXPECT_TRUE(strikes.remembers(kept));
  EXPECT_EQ(strikes.size(), 3u);
  strikes.failed("g", "ana", t0 + seconds(7));
  EXPECT_FALSE(strikes.remembers("a"));
  EXPECT_EQ(strikes.size(), 3u);
}

}  // namespace

namespace {

// What locks is the address's failures, whoever they were for; a success
// forgives only its own user's failures from that address.
TEST(LoginStrikes, ASuccessForgivesItsOwnUserAlone) {
  const auto t0 = Strikes::Clock::now();
  struct Case {
    const char* what;
    const char* guessed;    // the user the failures are for
    const char* succeeded;  // the user who then gets in
    bool lockedAfterOneMore;
  } cases[] = {
      {"another user's success", "marta", "ana", true},
      {"an unknown name's failures", "", "ana", true},
      {"the same user's success", "marta", "marta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Strikes strikes;
    for (int i = 0; i < 9; ++i)
      EXPECT_FALSE(strikes.failed("a", c.guessed, t0).locked);
    strikes.succeeded("a", c.succeeded);
    EXPECT_EQ(strikes.failed("a", c.guessed, t0).locked, c.lockedAfterOneMore);
  }
  // Failures for several users add up; each success takes its own away.
  Strikes strikes;
  for (int i = 0; i < 4; ++i) strikes.failed("a", "ana", t0);
  for (int i = 0; i < 5; ++i) strikes.failed("a", "bia", t0);
  strikes.succeeded("a", "ana");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(strikes.failed("a", "", t0).locked);
  EXPECT_TRUE(strikes.failed("a", "", t0).locked);
  // A user's success from another address forgives nothing here.
  Strikes apart;
  for (int i = 0; i < 9; ++i) apart.failed("a", "ana", t0);
  apart.succeeded("b", "ana");
  EXPECT_TRUE(apart.failed("a", "ana", t0).locked);
}

// A check under way counts as a failure until it ends: an address gets no
// more checks at once than it has guesses left, none while locked.
TEST(LoginStrikes, ChecksUnderWayTakeTheGuessesLeft) {
  const auto t0 = Strikes::Clock::now();
  Strikes strikes;
  for (int i = 0; i < 6; ++i) strikes.failed("a", "ana", t0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(strikes.begin("a", t0)) << i;
  EXPECT_FALSE(strikes.begin("a", t0));
  EXPECT_TRUE(strikes.begin("b", t0));  // another address has its own
  strikes.end("a");
  EXPECT_TRUE(strikes.begin("a", t0));
  // Ended as failures: the fourth locks, and nothing begins then.
  for (int i = 0; i < 4; ++i) {
    strikes.end("a");
    EXPECT_EQ(strikes.failed("a", "ana", t0).locked, i == 3) << i;
  }
  EXPECT_FALSE(strikes.begin("a", t0 + seconds(59)));
  EXPECT_TRUE(strikes.begin("a", t0 + seconds(61)));
  // Checks that end well leave nothing behind.
  strikes.end("b");
  EXPECT_FALSE(strikes.remembers("b"));
}

}  // namespace
