// The board's state on the I/O thread and what each request gets: the
// latest snapshot, the database's state, logins and their sessions, the open
// event streams and the counters. Nothing here blocks: database reads come
// from the poller's snapshots or go to the history reader, password checks
// to their pool. Paths the board does not answer itself go to the API
// handler (the musters), after the same checks.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address_shares.h"
#include "net/client_address.h"
#include "site/api_handler.h"
#include "common/caller.h"
#include "room/history_reader.h"
#include "site/metrics.h"
#include "room/poller.h"
#include "site/api_handler.h"
#include "http/event.h"
#include "http/reply.h"
#include "login/sessions.h"

namespace intercom::board {

class Authenticator;

namespace http = boost::beast::http;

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
  // What one client address may hold: well below the cap, so that one
  // client (or one runaway script) cannot lock everyone else out.
  size_t connectionsPerAddress = 512;
  size_t streamsPerAddress = 256;
  TrustedProxies trustedProxies;
  std::chrono::seconds sessionLifetime = Sessions::kLifetime;
};

class Board;

// A connection's place under the cap, and under its address's share, given
// back when the token goes, on whatever path: a Session owns it, so a
// Session that never came to be (its constructor threw) holds no place
// either.
class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept
      : board_(other.board_),
        address_(std::move(other.address_)),
        overShare_(other.overShare_) {
    other.board_ = nullptr;
  }
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { release(); }
  explicit operator bool() const { return board_ != nullptr; }
  // Past its address's share: its request is answered 503, and it goes.
  bool overShare() const { return overShare_; }

 private:
  friend class Board;
  Admission(Board* board, std::optional<std::string> address, bool overShare)
      : board_(board), address_(std::move(address)), overShare_(overShare) {}
  void release();
  Board* board_ = nullptr;
  std::optional<std::string> address_;  // whose share it counts in, if any
  bool overShare_ = false;
};

class Board {
 public:
  using Request = http::request<http::string_body>;
  using Done = intercom::board::Done;

  explicit Board(BoardSettings settings)
      : settings_(settings), sessions_(settings.sessionLifetime) {}
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  void attach(Authenticator* auth, HistoryReader* history,
              std::function<void(std::function<void()>)> toIoThread);
  // Where the paths the board does not answer itself go.
  void attachApi(ApiHandler handler) { api_ = std::move(handler); }

// Who sent `request` over a connection from `peer` (see client_address.h).
  std::string clientOf(const Request& request, const std::string& peer) const {
    return clientAddress(peer, request, settings_.trustedProxies);
  }
  // What answers the paths the board does not know, and what a new event
  // stream starts with besides the room and the status.
  void attachApi(ApiHandler handler,
                 std::function<EventPtr()> opening);

  // `address` is the client's, as clientOf tells it.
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
  // False, and nothing subscribed, when `client` holds its share of streams.
  bool subscribe(EventSink* sink, const std::string& client);
  void unsubscribe(EventSink* sink);
  void heartbeat();

  void publish(PollReport report);

  // An empty token when the connection cap is reached, or `peer` is far
  // past its share; one that is overShare() just past it.
  Admission admit(const std::string& peer);
  // The answer to a client past its share of `what`.
  static Reply overShare(const char* what);

 private:
  friend class Admission;
  // A request on its way through the checks.
  struct Visit {
    http::verb method;
    std::string path, query, body;
    Done done;
  };
  void leave(const std::optional<std::string>& address);
  bool fromOwnOrigin(const Request& request) const;
  std::string cookieName() const;
  std::string cookie(const std::string& value, std::chrono::seconds age) const;
  void authenticate(const Request& request, const std::string& address,
                    Visit visit);
  void admitted(Visit visit, const Caller& caller,
                const std::optional<std::string>& csrf);
  void login(Request& request, const std::string& address, Done done);
  void logout(const Request& request, Done done);
  const UserEntry* currentEntry(const std::string& name) const;
  void route(const std::string& path, const std::string& query, Done done);
  Reply roomAt(const std::string& at, Done& done);
  void historyAnswered(std::uint64_t ask, HistoryAnswer found);
  Reply snapshotBody(const std::string Snapshot::*member) const;
  std::string status() const;
  std::string keepAlive() const;
  void broadcast(EventPtr event);
  void forEachStream(const std::function<void(EventSink&)>& tell);

  BoardSettings settings_;
  Authenticator* auth_ = nullptr;
  Sessions sessions_;
  ApiHandler api_;
  std::function<EventPtr()> apiOpening_;
  EventPtr roomEvent_;  // of snapshot_, made when first wanted
  const Snapshot* roomEventOf_ = nullptr;
  EventPtr keepAliveEvent_;
  HistoryReader* history_ = nullptr;
  std::function<void(std::function<void()>)> toIoThread_;
  std::shared_ptr<const Snapshot> snapshot_;
  bool databaseOk_ = false;
  std::string unreachableSince_;
  std::chrono::steady_clock::time_point lastGoodPoll_;
  std::map<EventSink*, std::string> streams_;  // to whose client
  AddressShares connectionShares_, streamShares_;
  Metrics metrics_;
  // Who waits for the history reader, by the number of the ask. The
  // reader's thread is given the number only: what `Done` owns (a Session)
  // lives and dies on the I/O thread.
  std::map<std::uint64_t, Done> historyWaiting_;
  std::uint64_t historyAsks_ = 0;
};

}  // namespace intercom::board
