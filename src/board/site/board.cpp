/*
 * Takes each request through a fixed sequence of checks to the part that answers it. The
 * constructor fills routes_; handle then looks at the host (only without logins), the target, the
 * method, the path and, for writes, the page it came from. An Open route runs at once, while the
 * rest goes through the login to admitted, which checks the role and picks the SignedIn route, the
 * API handler or a 404. The answer travels through one Done, possibly after handle has returned.
 * Health, metrics and opening events are gathered from the room, the streams, the connections and
 * the API's callbacks.
 */
#include "site/board.h"

#include "http/query.h"
#include "http/security_headers.h"
#include "http/static_files.h"
#include "site/own_origin.h"

namespace intercom::board {

namespace {

Reply fileReply(const StaticFile& file) {
  Reply reply;
  reply.type = contentTypeFor(file.name);
  reply.body = file.bytes;
  reply.data = false;
  return reply;
}

}  // namespace

// The later initialisers read settings_ because the parameter has been moved from by then. This
// works only while settings_ is declared before origin_: members are built in the order of
// declaration.
Board::Board(BoardSettings settings, BoardParts parts)
    : settings_(std::move(settings)),
      origin_(settings_.tls, settings_.publicOrigin, settings_.listenHost),
      connections_(parts.connections),
      streams_(parts.streams),
      room_(parts.room),
      logins_(parts.auth,
              [this](const Request& request) {
                return origin_.secure(request);
              },
              settings_.sessionLifetime),
      rooms_(parts.history, std::move(parts.toIoThread)),
      api_(std::move(parts.api)),
      apiOpening_(std::move(parts.apiOpening)),
      apiBacklog_(std::move(parts.apiBacklog)) {
  addRoutes();
}

void Board::addRoutes() {
  using http::verb;
  // The handler keeps a reference to the page, not a copy, so the StaticFile must live as long as
  // routes_.
  const auto file = [](const StaticFile& page) {
    return Open([&page](Request&, const std::string&, Done done) {
      done(fileReply(page));
    });
  };
  routes_.on(verb::get, "/healthz",
             Open([this](Request&, const std::string&, Done done) {
               done(health());
             }));
  // The page's own files carry no data: anyone may have them. "/" is not
  // one of them: it is the page with the data behind it.
  routes_.on(verb::get, kLoginPage, file(*findStaticFile("login.html")));
  for (const StaticFile& page : staticFiles())
    routes_.on(verb::get, "/" + std::string(page.name), file(page));
  routes_.on(verb::post, kLoginPage,
             Open([this](Request& request, const std::string& address,
                         Done done) {
               logins_.login(request, address, std::move(done));
             }));
  routes_.on(verb::post, "/logout",
             Open([this](Request& request, const std::string&, Done done) {
               logins_.logout(request, std::move(done));
             }));

  // The file must exist, since the result is dereferenced unchecked. The lambda below captures the
  // StaticFile itself through this reference and may run long after addRoutes has returned.
  const StaticFile& index = *findStaticFile("index.html");
  routes_.on(verb::get, "/",
             SignedIn([&index](Visit& visit, const Caller&,
                               const std::optional<std::string>&) {
               visit.done(fileReply(index));
             }));
  routes_.on(verb::get, "/api/room",
             SignedIn([this](Visit& visit, const Caller&,
                             const std::optional<std::string>&) {
               rooms_.room(room_.snapshot(), visit.query,
                           std::move(visit.done));
             }));
  routes_.on(verb::get, "/api/exits",
             SignedIn([this](Visit& visit, const Caller&,
                             const std::optional<std::string>&) {
               rooms_.exits(room_.snapshot(), visit.query,
                            std::move(visit.done));
             }));
  routes_.on(verb::get, "/api/occupancy",
             SignedIn([this](Visit& visit, const Caller&,
                             const std::optional<std::string>&) {
               rooms_.occupancy(room_.snapshot(), std::move(visit.done));
             }));
  routes_.on(verb::get, "/api/status",
             SignedIn([this](Visit& visit, const Caller&,
                             const std::optional<std::string>&) {
               visit.done(textReply(http::status::ok, room_.status()));
             }));
  routes_.on(verb::get, "/api/events",
             SignedIn([](Visit& visit, const Caller&,
                         const std::optional<std::string>&) {
               // The reply has no body: it only carries the mark that turns the connection into an
               // event stream.
               Reply reply;
               reply.type = "text/event-stream";
               reply.stream = true;
               visit.done(std::move(reply));
             }));
  routes_.on(verb::get, "/api/session",
             SignedIn([](Visit& visit, const Caller& caller,
                         const std::optional<std::string>& csrf) {
               visit.done(LoginRoutes::sessionReply(caller, csrf));
             }));
  routes_.on(verb::get, "/metrics",
             SignedIn([this](Visit& visit, const Caller&,
                             const std::optional<std::string>&) {
               // The local pointer keeps the lists alive while the text is made. Before the first
               // good read the head count is given as -1, which cannot be mistaken for an empty
               // room's 0.
               const std::shared_ptr<const Snapshot> snapshot =
                   room_.snapshot();
               visit.done(textReply(
                   http::status::ok,
                   prometheusText(
                       metrics(),
                       snapshot ? static_cast<long long>(snapshot->lists->inRoom)
                                : -1,
                       room_.databaseOk()),
                   "text/plain; version=0.0.4; charset=utf-8"));
             }));
}

Admission Board::admit(const std::string& peer) {
  return connections_.admit(peer);
}

std::string Board::clientOf(Request& request, const std::string& peer) const {
  // Anyone can write these two headers, so they are kept only from a listed proxy. They are erased
  // from the request itself, which means that whatever reads it afterwards no longer sees them.
  if (!isTrustedProxy(peer, settings_.trustedProxies)) {
    request.erase("X-Forwarded-Proto");
    request.erase("X-Forwarded-Host");
  }
  return clientAddress(peer, request, settings_.trustedProxies);
}

void Board::applyHeaders(http::fields& fields, const Reply& reply) const {
  setReplyHeaders(fields, reply, settings_.tls);
}

void Board::handle(Request request, const std::string& address, Done done) {
  // Without logins the board's data is for this machine alone: a page whose
  // own name is made to point here (DNS rebinding) sends that name in Host.
  if (!logins_.withLogins() && !origin_.ownHost(request))
    return done(jsonError(http::status::misdirected_request,
                          "this board answers only to its own names"));
  // The wrapper marks every reply sent from here on, including one that comes later from another
  // part. It must therefore stand before the first return that should carry the mark; the refusal
  // above goes out without it.
  if (origin_.secure(request))
    done = [done = std::move(done)](Reply reply) {
      reply.https = true;
      done(std::move(reply));
    };
  std::optional<Target> target = splitTarget(request.target());
  if (!target)
    return done(jsonError(http::status::bad_request,
                          "the request's target is not a path and a query"));
  // The path is rewritten before the look-up, and the same rewritten path goes into the visit, so
  // the table and the API handler see one form of it.
  target->path = origin_.routed(std::move(target->path));
  const http::verb method = request.method();
  // HEAD is refused here as well, like every method but the two.
  if (method != http::verb::get && method != http::verb::post)
    return done(notAllowed("GET, POST"));
  // Before anyone is let in: the board's own paths answer their methods
  // only.
  const Router<OwnRoute>::Found own = routes_.find(method, target->path);
  if (!own.handler && !own.allow.empty()) return done(notAllowed(own.allow));
  // Writes only: the health check and the page's files, which are read,
  // never meet it.
  if (method == http::verb::post && !origin_.fromOwnPage(request))
    return done(jsonError(http::status::forbidden,
                          "refused: not sent from this board's own page"));
  if (own.handler)
    if (const Open* open = std::get_if<Open>(own.handler))
      return (*open)(request, address, std::move(done));
  // Null here means that the path is not in the table; admitted then tries the API handler.
  const SignedIn* signedIn =
      own.handler ? std::get_if<SignedIn>(own.handler) : nullptr;
  // The path, query, body and done move into the visit, so from here on they are to be read there
  // and no longer from the request or the target.
  Visit visit{method, std::move(target->path), std::move(target->query),
              std::move(request.body()), std::move(done)};
  // The callback may run after handle has returned. It holds a bare pointer into routes_, which
  // stays good because routes are added only in the constructor. Adding or removing them later
  // could leave it dangling.
  logins_.authenticate(
      request, address, std::move(visit),
      [this, signedIn](Visit visit, const Caller& caller,
                       const std::optional<std::string>& csrf) {
        admitted(signedIn, std::move(visit), caller, csrf);
      });
}

void Board::admitted(const SignedIn* own, Visit visit, const Caller& caller,
                     const std::optional<std::string>& csrf) {
  // The role is checked before the path is looked at, so a viewer's POST gets 403 even where a
  // marshal's would get 404. A new POST route for signed-in callers is covered without a check of
  // its own.
  if (visit.method == http::verb::post && caller.role != Role::marshal)
    return visit.done(jsonError(http::status::forbidden,
                                "refused: a viewer cannot change anything"));
  if (own) return (*own)(visit, caller, csrf);
  // True from the handler means that it has taken the request and will see to the answer. On
  // false, visit.done must still be usable, because the 404 below goes through it; that is why it
  // is not moved here, unlike the body.
  if (api_ && api_(visit.method, visit.path, visit.query, std::move(visit.body),
                   caller, visit.done))
    return;
  visit.done(jsonError(http::status::not_found, "no such page"));
}

Reply Board::health() const {
  const bool roomRead = room_.healthy(settings_.healthBound);
  // A muster's write the database keeps refusing is safe in the journal,
  // yet it is nowhere else: whoever watches the board must hear of it.
  const ApiBacklog backlog = apiBacklog_ ? apiBacklog_() : ApiBacklog{};
  // Both conditions must hold for a 200. An old last poll alone gives 503 with just "unavailable";
  // a stuck backlog adds its line even when the room is being read well.
  if (roomRead && !backlog.stuck)
    return textReply(http::status::ok, "ok\n", "text/plain; charset=utf-8");
  std::string body = "unavailable\n";
  if (backlog.stuck)
    body += "musters: " + std::to_string(backlog.writes) +
            " writes refused by the database for " +
            std::to_string(static_cast<long long>(backlog.failingSeconds)) +
            " s\n";
  return textReply(http::status::service_unavailable, body,
                   "text/plain; charset=utf-8");
}

Metrics Board::metrics() const {
  Metrics metrics;
  metrics.requestsByStatus = requestsByStatus_;
  const LiveRoom::PollCounts& polls = room_.pollCounts();
  metrics.polls = polls.polls;
  metrics.pollFailures = polls.failures;
  metrics.lastPollSeconds = polls.lastSeconds;
  metrics.pollSecondsSum = polls.secondsSum;
  metrics.streamsOpen = streams_.open();
  metrics.streamsOverShare = streams_.overShare();
  const ConnectionCounts& connections = connections_.counts();
  metrics.connectionsOpen = connections.open;
  metrics.connectionsRefused = connections.refused;
  metrics.connectionsOverShare = connections.overShare;
  // Without the callback the two fields keep the values a new Metrics has.
  if (apiBacklog_) {
    const ApiBacklog backlog = apiBacklog_();
    metrics.unstoredWrites = backlog.writes;
    metrics.unstoredSeconds = backlog.failingSeconds;
  }
  return metrics;
}

std::vector<EventPtr> Board::openingEvents() {
  // The room's events come first and the API's opening event after them; a null one is left out,
  // so no empty pointer from it reaches the streams. streams_ has the last word on the list a new
  // stream starts with.
  std::vector<EventPtr> current = room_.currentEvents();
  if (apiOpening_)
    if (EventPtr opening = apiOpening_()) current.push_back(std::move(opening));
  return streams_.openingEvents(std::move(current));
}

}  // namespace intercom::board
