// Which connection a full board gives up for a newcomer: one of the address
// holding the most (more than the newcomer), the one that has waited
// longest for a request; never one mid-request or an event stream (busy).
#include <gtest/gtest.h>

#include <vector>

#include "net/admission.h"

using intercom::board::Admission;
using intercom::board::ConnectionGate;
using intercom::board::TrustedProxies;

namespace {

enum class State { Idle, Busy, IdleAgain };  // IdleAgain: idle once more,
                                             // after all the others
struct Held {
  const char* peer;
  State state;
};

TEST(ConnectionGate, AFullBoardGivesUpTheBiggestHoldersLongestIdle) {
  struct Case {
    const char* what;
    std::vector<Held> held;  // opened in this order; they fill the board
    const char* newcomer;
    int givenUp;  // which of `held`, or -1: the newcomer is refused
  } cases[] = {
      {"the biggest holder's first",
       {{"127.10.0.1", State::Idle}, {"127.10.0.1", State::Idle},
        {"127.10.0.2", State::Idle}},
       "127.10.0.9",
       0},
      {"one mid-request stays",
       {{"127.10.0.1", State::Busy}, {"127.10.0.1", State::Idle},
        {"127.10.0.1", State::Idle}, {"127.10.0.2", State::Idle}},
       "127.10.0.9",
       1},
      {"the longest idle, not the first opened",
       {{"127.10.0.1", State::IdleAgain}, {"127.10.0.1", State::Idle},
        {"127.10.0.2", State::Idle}},
       "127.10.0.9",
       1},
      {"between equal holders, the longest idle",
       {{"127.10.0.2", State::Busy}, {"127.10.0.1", State::Idle},
        {"127.10.0.1", State::Idle}, {"127.10.0.2", State::Idle}},
       "127.10.0.9",
       1},
      {"the same, the other way round",
       {{"127.10.0.2", State::Idle}, {"127.10.0.1", State::Idle},
        {"127.10.0.1", State::Idle}, {"127.10.0.2", State::Busy}},
       "127.10.0.9",
       0},
      {"a bigger holder of busy ones is passed over",
       {{"127.10.0.1", State::Busy}, {"127.10.0.1", State::Busy},
        {"127.10.0.1", State::Busy}, {"127.10.0.2", State::Idle},
        {"127.10.0.2", State::Idle}},
       "127.10.0.9",
       3},
      {"a proxy's idle ones too",
       {{"127.0.0.2", State::Idle}, {"127.0.0.2", State::Idle},
        {"127.10.0.1", State::Idle}},
       "127.10.0.9",
       0},
      {"all busy: refused",
       {{"127.10.0.1", State::Busy}, {"127.10.0.1", State::Busy},
        {"127.10.0.2", State::Busy}},
       "127.10.0.9",
       -1},
      {"no one holds more than the newcomer: refused",
       {{"127.10.0.1", State::Idle}, {"127.10.0.2", State::Idle}},
       "127.10.0.1",
       -1},
      {"the newcomer holds the most: refused",
       {{"127.10.0.1", State::Idle}, {"127.10.0.1", State::Idle},
        {"127.10.0.2", State::Idle}},
       "127.10.0.1",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionGate gate(c.held.size(), 8,
                        TrustedProxies{boost::asio::ip::make_address(
                            "127.0.0.2")});
    std::vector<Admission> places;
    std::vector<int> closed(c.held.size(), 0);
    auto wait = [&](size_t i) {
      places[i].waiting([&closed, i] { ++closed[i]; });
    };
    for (size_t i = 0; i < c.held.size(); ++i) {
      places.push_back(gate.admit(c.held[i].peer));
      ASSERT_TRUE(places.back());
      if (c.held[i].state == State::Busy)
        places.back().busy();
      else
        wait(i);
    }
    for (size_t i = 0; i < c.held.size(); ++i)
      if (c.held[i].state == State::IdleAgain) {
        places[i].busy();
        wait(i);
      }

    Admission newcomer = gate.admit(c.newcomer);
    EXPECT_EQ(static_cast<bool>(newcomer), c.givenUp >= 0);
    for (size_t i = 0; i < closed.size(); ++i)
      EXPECT_EQ(closed[i], int(i) == c.givenUp) << "connection " << i;
    EXPECT_EQ(gate.counts().open, c.held.size());
    EXPECT_EQ(gate.counts().givenUp, c.givenUp >= 0 ? 1u : 0u);
    EXPECT_EQ(gate.counts().refused, c.givenUp >= 0 ? 0u : 1u);
    if (c.givenUp < 0) continue;

    // The one given up left its place at once: its token, going later with
    // its connection, frees nothing more; the next to go frees one.
    places[c.givenUp] = Admission();
    EXPECT_EQ(gate.counts().open, c.held.size());
    places[c.givenUp == 0 ? 1 : 0] = Admission();
    EXPECT_EQ(gate.counts().open, c.held.size() - 1);
    EXPECT_TRUE(gate.admit("127.10.0.8"));
  }
}

// Going busy takes a connection out of the idle ones for good, until it
// waits again; closing one given up does not call it twice.
TEST(ConnectionGate, OnlyAConnectionWaitingForARequestIsGivenUp) {
  ConnectionGate gate(2, 8, {});
  int closed = 0;
  Admission first = gate.admit("127.10.0.1");
  Admission second = gate.admit("127.10.0.1");
  first.waiting([&] { ++closed; });
  first.busy();
  second.busy();
  EXPECT_FALSE(gate.admit("127.10.0.2"));
  first.waiting([&] { ++closed; });
  Admission third = gate.admit("127.10.0.2");
  EXPECT_TRUE(third);
  EXPECT_EQ(closed, 1);
  // On its way out it has no place to wait in, to be given up twice.
  first.waiting([&] { ++closed; });
  third.busy();
  EXPECT_FALSE(gate.admit("127.10.0.3"));
  EXPECT_EQ(closed, 1);
}

}  // namespace
