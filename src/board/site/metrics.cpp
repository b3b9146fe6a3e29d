/*
 * Writes the board's counters as Prometheus text. prometheusText() goes through the metrics in a
 * fixed order, each opened by family() with its HELP and TYPE lines and followed by its samples.
 * It keeps no state of its own: the values come from the caller's Metrics and the two extra
 * arguments, and are as fresh as the caller made them.
 */
#include "site/metrics.h"

#include <sstream>

namespace intercom::board {

namespace {
// Ends in a newline, so the caller's first sample starts on its own line. The samples must carry
// the same `name`, with _sum and _count added for a summary.
void family(std::ostringstream& out, const char* name, const char* type,
            const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type
      << '\n';
}
}  // namespace

std::string prometheusText(const Metrics& m, long long occupancy,
                           bool databaseUp) {
  std::ostringstream out;
  // Negative means the head count is not known yet. The family is then left out whole, since a 0
  // would read as an empty room.
  if (occupancy >= 0) {
    family(out, "intercom_board_occupancy", "gauge",
           "People in the room at the last poll.");
    out << "intercom_board_occupancy " << occupancy << '\n';
  }
  family(out, "intercom_board_database_up", "gauge",
         "1 when the last poll reached the database.");
  out << "intercom_board_database_up " << (databaseUp ? 1 : 0) << '\n';
  // A summary without quantiles: 4 polls that took 2 seconds together give _sum 2 and _count 4, a
  // mean of 0.5.
  family(out, "intercom_board_poll_duration_seconds", "summary",
         "Time the polls of the database took.");
  out << "intercom_board_poll_duration_seconds_sum " << m.pollSecondsSum
      << "\nintercom_board_poll_duration_seconds_count " << m.polls << '\n';
  family(out, "intercom_board_last_poll_duration_seconds", "gauge",
         "Time the last poll took.");
  out << "intercom_board_last_poll_duration_seconds " << m.lastPollSeconds
      << '\n';
  family(out, "intercom_board_poll_failures_total", "counter",
         "Polls that could not read the database.");
  out << "intercom_board_poll_failures_total " << m.pollFailures << '\n';
  family(out, "intercom_board_requests_total", "counter",
         "Requests answered, by HTTP status.");
  // The map is sorted, so statuses come out in ascending order; while it is empty, the family has
  // its two header lines alone.
  for (const auto& [status, count] : m.requestsByStatus)
    out << "intercom_board_requests_total{status=\"" << status << "\"} "
        << count << '\n';
  family(out, "intercom_board_event_streams", "gauge",
         "Event streams open now.");
  out << "intercom_board_event_streams " << m.streamsOpen << '\n';
  family(out, "intercom_board_connections", "gauge", "Connections open now.");
  out << "intercom_board_connections " << m.connectionsOpen << '\n';
  family(out, "intercom_board_connections_refused_total", "counter",
         "Connections closed at once: too many were open, in all or from "
         "their address.");
  out << "intercom_board_connections_refused_total " << m.connectionsRefused
      << '\n';
  family(out, "intercom_board_over_address_share_total", "counter",
         "Connections and event streams refused (503) because their client "
         "address held its share.");
  // One family with two label values, so HELP and TYPE are written once for both.
  out << "intercom_board_over_address_share_total{of=\"connections\"} "
      << m.connectionsOverShare
      << "\nintercom_board_over_address_share_total{of=\"event_streams\"} "
      << m.streamsOverShare << '\n';
  family(out, "intercom_board_muster_unstored_actions", "gauge",
         "Muster actions answered and not in the database yet.");
  out << "intercom_board_muster_unstored_actions " << m.unstoredWrites << '\n';
  family(out, "intercom_board_muster_unstored_seconds", "gauge",
         "How long the database has refused the muster actions waiting for "
         "it; 0 while it takes them.");
  out << "intercom_board_muster_unstored_seconds " << m.unstoredSeconds
      << '\n';
  return out.str();
}

}  // namespace intercom::board
