// The board's state on the I/O thread and what each request gets: the
// latest snapshot, the database's state, logins, the open event streams and
// the counters. Nothing here blocks: database reads come from the poller's
// snapshots or go to the history reader, password checks to their pool.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history_reader.h"
#include "metrics.h"
#include "poller.h"
#include "api_handler.h"
#include "event.h"
#include "reply.h"

class Authenticator;

// An open event stream; receives events already framed.
class EventSink {
 public:
  virtual void push(EventPtr event) = 0;
  // The same, but an event of the same `tag` still waiting to be sent is
  // replaced by this one: a reader that lags gets the latest, not a queue.
  virtual void pushLatest(EventPtr event, long long tag) = 0;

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

class Board;

// A connection's place under the cap, given back when the token goes, on
// whatever path: a Session owns it, so a Session that never came to be
// (its constructor threw) holds no place either.
class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept : board_(other.board_) {
    other.board_ = nullptr;
  }
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { release(); }
  explicit operator bool() const { return board_ != nullptr; }

 private:
  friend class Board;
  explicit Admission(Board* board) : board_(board) {}
  void release();
  Board* board_ = nullptr;
};

class Board {
 public:
  using Request = http::request<http::string_body>;
  using Done = ReplyDone;
  using ApiHandler = ::ApiHandler;

  explicit Board(BoardSettings settings) : settings_(settings) {}
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  void attach(Authenticator* auth, HistoryReader* history,
              std::function<void(std::function<void()>)> toIoThread);

  // What answers the paths the board does not know, and what a new event
  // stream starts with besides the room and the status.
  void attachApi(ApiHandler handler,
                 std::function<EventPtr()> opening);

  void handle(Request request, const std::string& address, Done done);

  // An event for every stream; see EventSink::pushLatest.
  void announce(long long tag, EventPtr event);
  // The last good read of the room; null before the first.
  std::shared_ptr<const Snapshot> snapshot() const { return snapshot_; }

  // The headers every response carries, and those of its kind.
  void applyHeaders(http::fields& fields, const Reply& reply) const;
  void counted(unsigned status) { ++metrics_.requestsByStatus[status]; }

  // What a new event stream starts with: the room, the status, the open
  // muster. Each a shared event, so that a thousand streams opening at
  // once deflate each once.
  std::vector<EventPtr> openingEvents();
  void subscribe(EventSink* sink);
  void unsubscribe(EventSink* sink);
  void heartbeat();

  void publish(PollReport report);

  // An empty token when the connection cap is reached.
  Admission admit();

 private:
  friend class Admission;
  void leave() { --metrics_.connectionsOpen; }
  bool route(const std::string& path, const std::string& query, Done& done);
  void serve(http::verb method, const std::string& path,
             const std::string& query, std::string body, const Caller& caller,
             Done done);
  Reply roomAt(const std::string& at, Done& done);
  void historyAnswered(std::uint64_t ask, HistoryAnswer found);
  Reply snapshotBody(const std::string Snapshot::*member) const;
  std::string status() const;
  std::string keepAlive() const;
  void broadcast(EventPtr event);

  BoardSettings settings_;
  Authenticator* auth_ = nullptr;
  HistoryReader* history_ = nullptr;
  std::function<void(std::function<void()>)> toIoThread_;
  ApiHandler api_;
  std::function<EventPtr()> apiOpening_;
  EventPtr roomEvent_;  // of snapshot_, made when first wanted
  const Snapshot* roomEventOf_ = nullptr;
  EventPtr keepAliveEvent_;
  std::shared_ptr<const Snapshot> snapshot_;
  bool databaseOk_ = false;
  std::string unreachableSince_;
  std::chrono::steady_clock::time_point lastGoodPoll_;
  std::set<EventSink*> streams_;
  Metrics metrics_;
  // Who waits for the history reader, by the number of the ask. The
  // reader's thread is given the number only: what `Done` owns (a Session)
  // lives and dies on the I/O thread.
  std::map<std::uint64_t, Done> historyWaiting_;
  std::uint64_t historyAsks_ = 0;
};
