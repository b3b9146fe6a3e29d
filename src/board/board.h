// The board's state on the I/O thread and what each request gets: the
// latest snapshot, the database's state, logins, the open event streams and
// the counters. Nothing here blocks: database reads come from the poller's
// snapshots or go to the history reader, password checks to their pool.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "metrics.h"
#include "poller.h"

class Authenticator;
class HistoryReader;

namespace http = boost::beast::http;

struct Reply {
  http::status status = http::status::ok;
  const char* type = "application/json";
  std::shared_ptr<const void> keep;  // owns what `body` points into
  std::string_view body;
  bool data = true;     // Cache-Control: no-store
  bool stream = false;  // becomes an event stream
  bool askLogin = false;
  bool close = false;  // close the connection after it
  std::chrono::seconds retryAfter{0};
  std::chrono::milliseconds delay{0};  // answer only after this
};

// An open event stream; receives events already framed.
class EventSink {
 public:
  virtual void push(std::shared_ptr<const std::string> event) = 0;

 protected:
  ~EventSink() = default;
};

struct BoardSettings {
  bool tls = false;
  std::chrono::milliseconds pollInterval{1000};
  std::chrono::milliseconds keepAlive{15000};  // between heartbeats
  // How old the last good poll may be for /healthz: polls that take their
  // whole time bound still count.
  std::chrono::milliseconds healthBound{20000};
  size_t maxConnections = 4096;
};

class Board {
 public:
  using Request = http::request<http::empty_body>;
  using Done = std::function<void(Reply)>;

  explicit Board(BoardSettings settings) : settings_(settings) {}
  void attach(Authenticator* auth, HistoryReader* history,
              std::function<void(std::function<void()>)> toIoThread);

  void handle(const Request& request, const std::string& address, Done done);

  // The headers every response carries, and those of its kind.
  void applyHeaders(http::fields& fields, const Reply& reply) const;
  void counted(unsigned status) { ++metrics_.requestsByStatus[status]; }

  // What a new event stream starts with: the room and the status.
  std::shared_ptr<const std::string> openingEvents() const;
  void subscribe(EventSink* sink);
  void unsubscribe(EventSink* sink);
  void heartbeat();

  void publish(PollReport report);

  bool admit();  // false when the connection cap is reached
  void leave() { --metrics_.connectionsOpen; }

 private:
  void route(const std::string& path, const std::string& query, Done done);
  Reply roomAt(const std::string& at, Done& done);
  Reply snapshotBody(const std::string Snapshot::*member) const;
  std::string status() const;
  std::string keepAlive() const;
  void broadcast(std::shared_ptr<const std::string> event);

  BoardSettings settings_;
  Authenticator* auth_ = nullptr;
  HistoryReader* history_ = nullptr;
  std::function<void(std::function<void()>)> toIoThread_;
  std::shared_ptr<const Snapshot> snapshot_;
  bool databaseOk_ = false;
  std::string unreachableSince_;
  std::chrono::steady_clock::time_point lastGoodPoll_;
  std::set<EventSink*> streams_;
  Metrics metrics_;
};
