/*
 * Answers the board's HTTP requests and feeds its open event streams from state kept on one I/O
 * thread. A request enters at handle, which settles method, health and login, then goes to serve,
 * which tries the built-in routes before the attached handler; the reply leaves through `done`, at
 * once or after a password check or history read. In the other direction publish takes a poll's
 * result, swaps in the snapshot those routes read, and broadcasts a changed room or database state
 * to the subscribed sinks. attach has to come before requests that need a login or a past room.
 */
#include "board.h"

#include <boost/asio/post.hpp>
#include <cstdlib>

#include "auth.h"
#include "caller.h"
#include "history_reader.h"
#include "iso_time.h"
#include "query.h"
#include "static_files.h"

namespace {

using namespace std::chrono_literals;

Reply text(http::status status, std::string body,
           const char* type = "application/json") {
  // The string moves into shared ownership first, then body is set from it, and keep takes the
  // pointer last: once `owned` is moved from, it can no longer be dereferenced.
  auto owned = std::make_shared<const std::string>(std::move(body));
  Reply reply;
  reply.status = status;
  reply.type = type;
  reply.body = *owned;
  reply.keep = std::move(owned);
  return reply;
}

// `why` goes into the JSON unescaped, so it must hold no quote, backslash or control character;
// the callers here pass literals.
Reply problem(http::status status, const std::string& why) {
  Reply reply = text(status, "{\"error\":\"" + why + "\"}");
  return reply;
}

// Frames one server-sent event: "status" with {} becomes "event: status", "data: {}" and a blank
// line that ends it. A null name leaves the event line out, which a browser delivers as a plain
// message. `data` must be a single line, since a second one would lack its own "data: " prefix.
EventPtr event(const char* name, const std::string& data) {
  std::string framed;
  if (name) framed += std::string("event: ") + name + "\n";
  framed += "data: " + data + "\n\n";
  return makeEvent(std::move(framed));
}

}  // namespace

// Both may stay unset: serve then answers unknown paths itself, and openingEvents leaves the extra
// event out.
void Board::attachApi(
    ApiHandler handler,
    std::function<EventPtr()> opening) {
  api_ = std::move(handler);
  apiOpening_ = std::move(opening);
}

// The two pointers are borrowed and must outlive their use here. A null `auth` turns logins off,
// while `history` is dereferenced by roomAt without a test.
void Board::attach(Authenticator* auth, HistoryReader* history,
                   std::function<void(std::function<void()>)> toIoThread) {
  auth_ = auth;
  history_ = history;
  toIoThread_ = std::move(toIoThread);
}

// The place already held is given back before the other is taken over, or the open count would
// never come down for it. The self test keeps a token from releasing the very place it is to keep.
Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    release();
    board_ = other.board_;
    other.board_ = nullptr;
  }
  return *this;
}

// Clearing the pointer makes a second call harmless, so the destructor of a moved-from or released
// token counts nothing down.
void Admission::release() {
  if (board_) board_->leave();
  board_ = nullptr;
}

Board::~Board() {
  // The viewers still waiting for the past leave while the streams and
  // counters they leave from are all there.
  historyWaiting_.clear();
}

// With a cap of 4096, the connection that finds 4096 open gets an empty token and counts as
// refused only. The open count goes up here and comes down through the token, so callers must not
// adjust it themselves.
Admission Board::admit() {
  if (metrics_.connectionsOpen >= settings_.maxConnections) {
    ++metrics_.connectionsRefused;
    return {};
  }
  ++metrics_.connectionsOpen;
  return Admission(this);
}

void Board::applyHeaders(http::fields& fields, const Reply& reply) const {
  // Only the board's own script and style files load under this policy; inline script or style in
  // a page would be refused by the browser.
  fields.set("Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; "
             "img-src 'self'; connect-src 'self'; base-uri 'none'; "
             "form-action 'none'; frame-ancestors 'none'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set("X-Frame-Options", "DENY");
  if (settings_.tls)
    fields.set(http::field::strict_transport_security, "max-age=31536000");
  // Live data must not be stored at all, whereas a static file may be kept but has to be
  // revalidated before use.
  fields.set(http::field::cache_control, reply.data ? "no-store" : "no-cache");
  fields.set(http::field::content_type, reply.type);
  if (reply.askLogin)
    fields.set(http::field::www_authenticate,
               "Basic realm=\"intercom board\", charset=\"UTF-8\"");
  if (reply.retryAfter.count() > 0)
    fields.set(http::field::retry_after,
               std::to_string(reply.retryAfter.count()));
  if (reply.status == http::status::method_not_allowed)
    fields.set(http::field::allow, reply.allow);
  if (!reply.attachment.empty())
    fields.set(http::field::content_disposition,
               "attachment; filename=\"" + reply.attachment + "\"");
}

void Board::handle(Request request, const std::string& address, Done done) {
  // `target` is a view into `request`, which ends with this call; path and query are therefore
  // copied out as strings, since a login check may finish later. "/api/exits?limit=5" splits into
  // "/api/exits" and "limit=5".
  const std::string_view target = request.target();
  const size_t question = target.find('?');
  std::string path(target.substr(0, question));
  std::string query(question == std::string_view::npos
                        ? std::string_view()
                        : target.substr(question + 1));
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::post) {
    Reply reply = problem(http::status::method_not_allowed, "GET or POST only");
    reply.allow = "GET, POST";
    return done(reply);
  }
  // Answered before any login, so a health probe needs no credentials.
  if (path == "/healthz" && method == http::verb::get) {
    // The age test covers a poller that stopped reporting: databaseOk_ would then stay true, but
    // with the default bound the answer turns to 503 once the last good poll is over 20 seconds
    // old.
    const bool healthy =
        databaseOk_ && std::chrono::steady_clock::now() - lastGoodPoll_ <=
                           settings_.healthBound;
    return done(
        text(healthy ? http::status::ok : http::status::service_unavailable,
             healthy ? "ok\n" : "unavailable\n", "text/plain; charset=utf-8"));
  }
  // A write from a page of another site, which the browser sends with the
  // viewer's credentials, changes nothing.
  if (method == http::verb::post) {
    const auto origin = request.find(http::field::origin);
    const auto host = request.find(http::field::host);
    const std::string own = std::string(settings_.tls ? "https://" : "http://") +
                            std::string(host == request.end() ? "" : host->value());
    if (origin != request.end() && origin->value() != own)
      return done(problem(http::status::forbidden,
                          "a write must come from the board's own page"));
  }
  std::string body = std::move(request.body());
  if (!auth_) {
    const Caller caller{"local", Role::marshal, address};
    return serve(method, path, query, std::move(body), caller, std::move(done));
  }
  const auto header = request.find(http::field::authorization);
  const std::string authorization =
      header == request.end() ? std::string() : std::string(header->value());
  // The callback may run during this call or after it, so it owns copies of all it needs; `this`
  // is captured bare, and the Board must outlive the checks under way.
  auth_->check(authorization, address,
               [this, method, path = std::move(path), query = std::move(query),
                body = std::move(body), address,
                done = std::move(done)](AuthResult result) mutable {
                 Reply reply;
                 switch (result.verdict) {
                   case Verdict::allowed:
                     return serve(method, path, query, std::move(body),
                                  Caller{result.user, result.role, address},
                                  std::move(done));
                   case Verdict::missing:
                   case Verdict::denied:
                     reply = problem(http::status::unauthorized,
                                     "log in to see the board");
                     reply.askLogin = true;
                     break;
                   case Verdict::throttled:
                     reply = problem(http::status::too_many_requests,
                                     "too many failed logins; wait");
                     reply.close = true;
                     break;
                   case Verdict::busy:
                     reply = problem(http::status::service_unavailable,
                                     "busy checking logins; try again");
                     break;
                 }
                 // Every refusal carries the authenticator's delay and retry time, so whoever
                 // sends the reply has to wait out the delay.
                 reply.delay = result.delay;
                 reply.retryAfter = result.retryAfter;
                 done(std::move(reply));
               });
}

void Board::serve(http::verb method, const std::string& path,
                  const std::string& query, std::string body,
                  const Caller& caller, Done done) {
  // route comes first, so an attached handler cannot take over a path the board knows. `done` is
  // passed to api_ as a copy and is still usable for the 404 when api_ declines.
  if (method == http::verb::get) {
    if (route(path, query, done)) return;
    if (api_ && api_(method, path, query, std::string(), caller, done)) return;
    return done(problem(http::status::not_found, "no such page"));
  }
  // The role is settled before api_ sees a write, as the ApiHandler contract promises its
  // implementers.
  if (caller.role != Role::marshal)
    return done(problem(http::status::forbidden, "viewers cannot write"));
  if (api_ && api_(method, path, query, std::move(body), caller, done)) return;
  done(problem(http::status::method_not_allowed, "GET only"));
}

// `member` picks one of the documents already built in the snapshot. keep shares ownership of that
// snapshot, so the body stays valid while it is being sent even if publish replaces snapshot_
// meanwhile.
Reply Board::snapshotBody(const std::string Snapshot::*member) const {
  if (!snapshot_)
    return problem(http::status::service_unavailable,
                   "the database has not been read yet");
  Reply reply;
  reply.body = (*snapshot_).*member;
  reply.keep = snapshot_;
  return reply;
}

// False, with `done` untouched, for a path the board does not answer itself.
bool Board::route(const std::string& path, const std::string& query,
                  Done& done) {
  if (path == "/api/room") {
    if (auto at = queryParameter(query, "at")) {
      Reply reply = roomAt(*at, done);
      // roomAt leaves `done` empty when the history reader will answer; a `done` still set means
      // the returned reply is final.
      if (done) done(std::move(reply));
      return true;
    }
    done(snapshotBody(&Snapshot::room));
    return true;
  }
  if (path == "/api/exits") {
    const auto limit =
        countParameter(queryParameter(query, "limit"), kDefaultExits, kMaxExits);
    if (!limit)
      return done(problem(http::status::bad_request,
                          "limit is a whole number from 1 to 1000")), true;
    // A missing snapshot also goes this way, because snapshotBody turns it into a 503; below this
    // line snapshot_ is known to be set.
    if (!snapshot_ || *limit == kDefaultExits)
      return done(snapshotBody(&Snapshot::exitsDefault)), true;
    return done(
        text(http::status::ok,
             exitsDocument(snapshot_->asOf, snapshot_->lists->exits, *limit))), true;
  }
  if (path == "/api/occupancy") {
    // historyMissing is itself the document to send, so only the status of the reply is changed.
    if (snapshot_ && !snapshot_->historyMissing.empty()) {
      Reply reply = snapshotBody(&Snapshot::historyMissing);
      reply.status = http::status::service_unavailable;
      return done(std::move(reply)), true;
    }
    return done(snapshotBody(&Snapshot::occupancy)), true;
  }
  if (path == "/api/status") return done(text(http::status::ok, status())), true;
  // Only marks the reply as a stream; the events come from openingEvents and, after subscribe,
  // from the broadcasts.
  if (path == "/api/events") {
    Reply reply;
    reply.type = "text/event-stream";
    reply.stream = true;
    return done(std::move(reply)), true;
  }
  if (path == "/metrics")
    return done(text(
        http::status::ok,
        prometheusText(
            metrics_,
            snapshot_ ? static_cast<long long>(snapshot_->lists->inRoom) : -1,
            databaseOk_),
        "text/plain; version=0.0.4; charset=utf-8")), true;
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  if (!path.empty() && path[0] == '/' && name.find('/') == std::string::npos)
    if (const StaticFile* file = findStaticFile(name)) {
      Reply reply;
      reply.type = contentTypeFor(file->name);
      reply.body = file->bytes;
      reply.data = false;
      return done(std::move(reply)), true;
    }
  return false;
}

// Empties `done` when the answer comes later, from the history reader.
Reply Board::roomAt(const std::string& at, Done& done) {
  const std::optional<std::string> instant = databaseFromIso(at);
  if (!instant)
    return problem(http::status::bad_request,
                   "at is an ISO-8601 instant with its zone, e.g. "
                   "2026-12-15T14:00:00Z");
  // Numbers are not reused, so a late answer cannot reach another request's `done`. A refused
  // submit merely skips one.
  const std::uint64_t ask = ++historyAsks_;
  const bool queued =
      history_->submit(*instant, [this, ask](HistoryAnswer found) {
        toIoThread_([this, ask, found = std::move(found)]() mutable {
          historyAnswered(ask, std::move(found));
        });
      });
  // The answer comes back by way of the I/O thread, so never before this.
  if (queued) {
    historyWaiting_.emplace(ask, std::move(done));
    // A moved-from std::function is in an unspecified state; the explicit null is what route
    // tests.
    done = nullptr;
    return {};
  }
  Reply busy = problem(http::status::service_unavailable,
                       "too many history reads waiting; try again");
  busy.retryAfter = 1s;
  return busy;
}

void Board::historyAnswered(std::uint64_t ask, HistoryAnswer found) {
  const auto waiting = historyWaiting_.find(ask);
  if (waiting == historyWaiting_.end()) return;
  // Taken out and erased before it is called, so the map is already consistent if `done` leads
  // back into the board.
  Done done = std::move(waiting->second);
  historyWaiting_.erase(waiting);
  if (found.body)
    done(text(http::status::ok, std::move(*found.body)));
  else if (!found.missing.empty())
    done(text(http::status::service_unavailable, std::move(found.missing)));
  else
    done(problem(http::status::service_unavailable,
                 "the database cannot be read"));
}

std::string Board::status() const {
  return statusDocument(isoFromTime(std::chrono::system_clock::now()),
                        databaseOk_, unreachableSince_,
                        snapshot_ ? snapshot_->asOf : "");
}

// A comment keeps proxies and NAT from closing a quiet stream; a page never
// sees comments, so the same frame carries an event it does see, with the
// interval in milliseconds: a page that hears nothing for a few of them
// knows the stream is dead even where no error will ever tell it.
std::string Board::keepAlive() const {
  return ": keep-alive\nevent: alive\ndata: " +
         std::to_string(settings_.keepAlive.count()) + "\n\n";
}

std::vector<EventPtr> Board::openingEvents() {
  static const EventPtr retry = makeEvent("retry: 2000\n\n");
  std::vector<EventPtr> events{retry};
  if (snapshot_) {
    // publish may swap in a snapshot without making an event when the room is unchanged; the
    // pointer comparison notices that, and the event is rebuilt once for all streams that open
    // afterwards.
    if (roomEventOf_ != snapshot_.get()) {
      roomEvent_ = event(nullptr, snapshot_->room);
      roomEventOf_ = snapshot_.get();
    }
    events.push_back(roomEvent_);
  }
  events.push_back(event("status", status()));
  if (apiOpening_)
    if (EventPtr opening = apiOpening_()) events.push_back(std::move(opening));
  // The interval is fixed at construction, so one frame serves each heartbeat and each new stream.
  if (!keepAliveEvent_) keepAliveEvent_ = makeEvent(keepAlive());
  events.push_back(keepAliveEvent_);
  return events;
}

void Board::subscribe(EventSink* sink) {
  streams_.insert(sink);
  metrics_.streamsOpen = streams_.size();
}

void Board::unsubscribe(EventSink* sink) {
  streams_.erase(sink);
  metrics_.streamsOpen = streams_.size();
}

void Board::broadcast(EventPtr event) {
  // A sink may leave while it is told (a stalled reader is dropped).
  const std::set<EventSink*> sinks = streams_;
  // The copy may name a sink that has since left and been destroyed, so its address is looked up
  // in the live set before it is called. One that joins during the loop misses this event.
  for (EventSink* sink : sinks)
    if (streams_.count(sink)) sink->push(event);
}

void Board::announce(long long tag, EventPtr event) {
  const std::set<EventSink*> sinks = streams_;
  for (EventSink* sink : sinks)
    if (streams_.count(sink)) sink->pushLatest(event, tag);
}

void Board::heartbeat() {
  if (!keepAliveEvent_) keepAliveEvent_ = makeEvent(keepAlive());
  broadcast(keepAliveEvent_);
}

// A report marked ok must carry a snapshot. A failed one leaves snapshot_ alone, so requests still
// get the last good room.
void Board::publish(PollReport report) {
  ++metrics_.polls;
  metrics_.lastPollSeconds = report.seconds;
  metrics_.pollSecondsSum += report.seconds;
  // Both are read before the report changes the state, for the comparisons further down.
  const bool wasOk = databaseOk_;
  const bool first = !snapshot_;
  if (report.ok) {
    databaseOk_ = true;
    unreachableSince_.clear();
    lastGoodPoll_ = std::chrono::steady_clock::now();
    snapshot_ = std::move(report.snapshot);
    if (report.changed || first) {
      roomEvent_ = event(nullptr, snapshot_->room);
      roomEventOf_ = snapshot_.get();
      broadcast(roomEvent_);
    }
  } else {
    ++metrics_.pollFailures;
    // Only the first failure of a run sets the time: after good, failed, failed, the second
    // failure keeps the first one's. The empty test covers a database that was never reached.
    if (wasOk || unreachableSince_.empty()) {
      databaseOk_ = false;
      unreachableSince_ = isoFromTime(std::chrono::system_clock::now());
    }
  }
  // The first poll is always told, since a first failure leaves databaseOk_ false as it was.
  if (databaseOk_ != wasOk || metrics_.polls == 1)
    broadcast(event("status", status()));
}
