// Counters for /metrics, kept on the I/O thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace intercom::board {

struct Metrics {
  std::map<unsigned, std::uint64_t> requestsByStatus;
  std::uint64_t polls = 0, pollFailures = 0;
  double lastPollSeconds = 0, pollSecondsSum = 0;
  std::uint64_t streamsOpen = 0, connectionsOpen = 0;
  std::uint64_t connectionsRefused = 0;  // closed at once
  // Answered 503: their address held its share already.
  std::uint64_t connectionsOverShare = 0, streamsOverShare = 0;
  // The musters' writes the database has not taken, and how long it has
  // refused them (0 while it takes them).
  std::uint64_t unstoredWrites = 0;
  double unstoredSeconds = 0;
};

// The Prometheus text exposition of `metrics`, with the room's head count
// (negative when it is not known yet) and whether the database answers.
std::string prometheusText(const Metrics& metrics, long long occupancy,
                           bool databaseUp);

}  // namespace intercom::board
