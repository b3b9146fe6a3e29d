// The board's gate and its router: what each request goes through, in
// order, to the part that answers it. The board's own paths are one table;
// the paths it does not answer itself go to the API handler (the musters),
// after the same checks. Nothing here blocks: the room comes from the
// poller's last snapshot or from the history reader, password checks go to
// their pool. On the I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/caller.h"
#include "http/event.h"
#include "http/reply.h"
#include "http/request_fields.h"
#include "http/router.h"
#include "login/login_routes.h"
#include "login/sessions.h"
#include "net/admission.h"
#include "net/client_address.h"
#include "net/event_streams.h"
#include "net/site.h"
#include "room/room_routes.h"
#include "http/api_handler.h"
#include "site/live_room.h"
#include "site/metrics.h"
#include "site/own_origin.h"

namespace intercom::board {

class Authenticator;

// The board's settings, and those its connections' gate and event streams
// are made with.
struct BoardSettings {
  bool tls = false;
  // The address people type, when a proxy serves the board under another.
  std::optional<PublicOrigin> publicOrigin;
  // The address the board listens on, as text: one of its own names.
  std::string listenHost = "127.0.0.1";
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

// What a board is made with, each part made before it and kept until after
// it. The connections' places and the event streams outlive every
// connection too: make them before the I/O.
struct BoardParts {
  ConnectionGate& connections;
  EventStreams& streams;
  LiveRoom& room;
  // Null: no users file; nobody logs in, everyone is the marshal "local".
  Authenticator* auth;
  // Null: no past rooms; /api/room?at= answers 503.
  HistoryReader* history;
  // How the history reader's answers come back; needed with a reader.
  RoomRoutes::ToIoThread toIoThread;
  // Where the paths the board does not know go; empty: they are 404.
  ApiHandler api;
  // What a new event stream starts with besides the room and the status;
  // may be empty, or give null.
  std::function<EventPtr()> apiOpening;
  // The API's writes the database has not taken; may be empty (none).
  std::function<ApiBacklog()> apiBacklog;
};

class Board final : public Site {
 public:
  Board(BoardSettings settings, BoardParts parts);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Admission admit(const std::string& peer) override;
  EventStreams& streams() override { return streams_; }
  std::string clientOf(Request& request,
                       const std::string& peer) const override;
  // `address` is the client's, as clientOf tells it.
  void handle(Request request, const std::string& address,
              Done done) override;
  void applyHeaders(http::fields& fields, const Reply& reply) const override;
  void counted(unsigned status) override { ++requestsByStatus_[status]; }
  // The room, the status, the open muster.
  std::vector<EventPtr> openingEvents() override;

 private:
  // One of the board's own paths: answered to anyone (the health check,
  // the page's files, the login form), or to a caller let in.
  using Open = std::function<void(Request& request, const std::string& address,
                                  Done done)>;
  using SignedIn = std::function<void(
      Visit& visit, const Caller& caller, const std::optional<std::string>& csrf)>;
  using OwnRoute = std::variant<Open, SignedIn>;

  void addRoutes();
  void admitted(const SignedIn* own, Visit visit, const Caller& caller,
                const std::optional<std::string>& csrf);
  Reply health() const;
  Metrics metrics() const;

  BoardSettings settings_;
  OwnOrigin origin_;
  ConnectionGate& connections_;
  EventStreams& streams_;
  LiveRoom& room_;
  LoginRoutes logins_;
  RoomRoutes rooms_;
  ApiHandler api_;
  std::function<EventPtr()> apiOpening_;
  std::function<ApiBacklog()> apiBacklog_;
  std::map<unsigned, std::uint64_t> requestsByStatus_;
  Router<OwnRoute> routes_;
};

}  // namespace intercom::board
