#include "site/board.h"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "login/auth.h"
#include "common/caller.h"
#include "room/history_reader.h"
#include "common/iso_time.h"
#include "options.h"
#include "http/query.h"
#include "http/static_files.h"

namespace intercom::board {

namespace {

using namespace std::chrono_literals;

// Connections an address may open past its share that are still told so
// (503); any more are closed at once, so that refusals cannot take the
// places they refuse.
constexpr size_t kOverShareAnswered = 8;
constexpr auto kOverShareRetry = 5s;

constexpr char kLoginPage[] = "/login";

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The file served without login at `path`: the page's own files, which
// carry no data. "/" is not one: it is the page with the data behind it.
const StaticFile* pageFile(const std::string& path) {
  if (path == kLoginPage) return findStaticFile("login.html");
  if (path.size() < 2 || path[0] != '/' ||
      path.find('/', 1) != std::string::npos)
    return nullptr;
  return findStaticFile(std::string_view(path).substr(1));
}

Reply fileReply(const StaticFile& file) {
  Reply reply;
  reply.type = contentTypeFor(file.name);
  reply.body = file.bytes;
  reply.data = false;
  return reply;
}

// The methods the board answers on its own paths; null for the paths it
// leaves to the API handler.
const char* ownMethods(const std::string& path) {
  static const char* const kReadOnly[] = {
      "/",           "/healthz",       "/api/room",
      "/api/exits",  "/api/occupancy", "/api/status",
      "/api/events", "/api/session",   "/metrics"};
  if (path == kLoginPage) return "GET, POST";
  if (path == "/logout") return "POST";
  for (const char* own : kReadOnly)
    if (path == own) return "GET";
  return pageFile(path) ? "GET" : nullptr;
}

std::string field(const Board::Request& request, http::field name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string() : std::string(found->value());
}

std::string field(const Board::Request& request, const char* name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string() : std::string(found->value());
}

// The host of a Host header without its port, e.g. "::1" of "[::1]:8080".
std::string hostName(const std::string& host) {
  if (!host.empty() && host[0] == '[')
    return host.substr(1, host.find(']') - 1);
  const size_t colon = host.rfind(':');
  return host.substr(0, colon);
}

bool loopbackHost(const std::string& host) {
  const std::string name = lowered(hostName(host));
  if (name == "localhost") return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(name, error);
  return !error && isLoopback(address);
}

// The value of the cookie `name`, from any Cookie header.
std::optional<std::string> cookieValue(const Board::Request& request,
                                       const std::string& name) {
  for (auto [at, end] = request.equal_range(http::field::cookie); at != end;
       ++at) {
    std::string_view text = at->value();
    while (!text.empty()) {
      const size_t semicolon = text.find(';');
      std::string_view pair = text.substr(0, semicolon);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t equals = pair.find('=');
      if (equals != std::string_view::npos && pair.substr(0, equals) == name)
        return std::string(pair.substr(equals + 1));
      text = semicolon == std::string_view::npos ? std::string_view()
                                                 : text.substr(semicolon + 1);
    }
  }
  return std::nullopt;
}

// The page's own scripts: the browser says so on every request it makes for
// them. Their data requests never get a Basic challenge, which would make
// the browser ask for a password in a box of its own.
bool fromOwnPage(const Board::Request& request) {
  return field(request, "Sec-Fetch-Site") == "same-origin";
}

bool sameToken(const std::string& given, const std::string& token) {
  return given.size() == token.size() &&
         sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

Reply refusal(const AuthResult& result, bool challenge) {
  Reply reply;
  switch (result.verdict) {
    case Verdict::allowed:  // not a refusal; never asked for
    case Verdict::missing:
    case Verdict::denied:
      reply = jsonError(http::status::unauthorized, "log in to see the board");
      reply.askLogin = challenge;
      break;
    case Verdict::throttled:
      reply = jsonError(http::status::too_many_requests,
                      "too many failed logins; wait");
      reply.close = true;
      break;
    case Verdict::busy:
      reply = jsonError(http::status::service_unavailable,
                      "busy checking logins; try again");
      break;
  }
  reply.delay = result.delay;
  reply.retryAfter = result.retryAfter;
  return reply;
}

EventPtr event(const char* name, const std::string& data) {
  std::string framed;
  if (name) framed += std::string("event: ") + name + "\n";
  framed += "data: " + data + "\n\n";
  return makeEvent(std::move(framed));
}

}  // namespace

void Board::attachApi(
    ApiHandler handler,
    std::function<EventPtr()> opening) {
  api_ = std::move(handler);
  apiOpening_ = std::move(opening);
}

void Board::attach(Authenticator* auth, HistoryReader* history,
                   std::function<void(std::function<void()>)> toIoThread) {
  auth_ = auth;
  // The old line of a user must not outlive the file: not even when the
  // file gets it back before the session's next request.
  if (auth_)
    auth_->onReload([this] {
      sessions_.prune(
          [this](const std::string& name) { return currentEntry(name); });
    });
  history_ = history;
  toIoThread_ = std::move(toIoThread);
}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    release();
    board_ = other.board_;
    address_ = std::move(other.address_);
    overShare_ = other.overShare_;
    other.board_ = nullptr;
  }
  return *this;
}

void Admission::release() {
  if (board_) board_->leave(address_);
  board_ = nullptr;
}

Board::~Board() {
  // The viewers still waiting for the past leave while the streams and
  // counters they leave from are all there.
  historyWaiting_.clear();
}

Admission Board::admit(const std::string& peer) {
  if (metrics_.connectionsOpen >= settings_.maxConnections) {
    ++metrics_.connectionsRefused;
    return {};
  }
  // A proxy's connections carry many clients: the cap alone holds them, and
  // each client's share of streams once its requests tell who it is.
  if (isTrustedProxy(peer, settings_.trustedProxies)) {
    ++metrics_.connectionsOpen;
    return Admission(this, std::nullopt, false);
  }
  const size_t held = connectionShares_.held(peer);
  if (held >= settings_.connectionsPerAddress + kOverShareAnswered) {
    ++metrics_.connectionsRefused;
    return {};
  }
  const bool over = held >= settings_.connectionsPerAddress;
  if (over) ++metrics_.connectionsOverShare;
  connectionShares_.take(peer);
  ++metrics_.connectionsOpen;
  return Admission(this, peer, over);
}

void Board::leave(const std::optional<std::string>& address) {
  if (address) connectionShares_.give(*address);
  --metrics_.connectionsOpen;
}

Reply Board::overShare(const char* what) {
  Reply reply = jsonError(
      http::status::service_unavailable,
      std::string("too many ") + what + " from one address; try again later");
  reply.retryAfter = kOverShareRetry;
  return reply;
}

void Board::applyHeaders(http::fields& fields, const Reply& reply) const {
  fields.set("Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; "
             "img-src 'self'; connect-src 'self'; base-uri 'none'; "
             "form-action 'self'; frame-ancestors 'none'");
  fields.set("X-Content-Type-Options", "nosniff");
  // Same-origin: a form's POST still names its origin; with no-referrer
  // Chromium sends "Origin: null", which is refused.
  fields.set("Referrer-Policy", "same-origin");
  fields.set("X-Frame-Options", "DENY");
  if (settings_.tls)
    fields.set(http::field::strict_transport_security, "max-age=31536000");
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
  if (!reply.location.empty())
    fields.set(http::field::location, reply.location);
  if (!reply.cookie.empty()) fields.set(http::field::set_cookie, reply.cookie);
  if (!reply.attachment.empty())
    fields.set(http::field::content_disposition,
               "attachment; filename=\"" + reply.attachment + "\"");
}

void Board::handle(Request request, const std::string& address, Done done) {
  std::optional<Target> target = splitTarget(request.target());
  if (!target)
    return done(jsonError(http::status::bad_request,
                        "the request's target is not a path and a query"));
  std::string& path = target->path;
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::post)
    return done(notAllowed("GET, POST"));
  if (const char* allow = ownMethods(path);
      allow && std::string_view(allow).find(http::to_string(method)) ==
                   std::string_view::npos)
    return done(notAllowed(allow));
  if (path == "/healthz") {
    const bool healthy =
        databaseOk_ && std::chrono::steady_clock::now() - lastGoodPoll_ <=
                           settings_.healthBound;
    return done(
        textReply(healthy ? http::status::ok : http::status::service_unavailable,
             healthy ? "ok\n" : "unavailable\n", "text/plain; charset=utf-8"));
  }
  if (method == http::verb::post && !fromOwnOrigin(request))
    return done(jsonError(http::status::forbidden,
                        "refused: not sent from this board's own page"));
  if (method == http::verb::get)
    if (const StaticFile* file = pageFile(path)) return done(fileReply(*file));
  if (path == kLoginPage) return login(request, address, std::move(done));
  if (path == "/logout") return logout(request, std::move(done));
  Visit visit{method, std::move(path), std::move(target->query),
              std::move(request.body()), std::move(done)};
  authenticate(request, address, std::move(visit));
}

// Browsers name the page that sent a POST in Origin ("null" when they will
// not say); one from any other page is refused, the login's included. A
// script's POST names none, and is let through to its credentials.
bool Board::fromOwnOrigin(const Request& request) const {
  const std::string host = field(request, http::field::host);
  // Without logins a write must also name this machine: a page whose name
  // is made to point here (DNS rebinding) has an origin that matches Host.
  if (!auth_ && !loopbackHost(host)) return false;
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) {
    const std::string site = field(request, "Sec-Fetch-Site");
    return site.empty() || site == "same-origin" || site == "none";
  }
  if (host.empty()) return false;
  const char* scheme = settings_.tls ? "https://" : "http://";
  const std::string defaultPort = settings_.tls ? ":443" : ":80";
  const auto normal = [&](std::string text) {
    text = lowered(text);
    if (text.size() > defaultPort.size() &&
        text.compare(text.size() - defaultPort.size(), defaultPort.size(),
                     defaultPort) == 0)
      text.resize(text.size() - defaultPort.size());
    return text;
  };
  return normal(std::string(origin->value())) == normal(scheme + host);
}

std::string Board::cookieName() const {
  // Under TLS the prefix makes the browser refuse the cookie unless it is
  // Secure, for this host alone and for every path.
  return settings_.tls ? "__Host-intercom-session" : "intercom-session";
}

std::string Board::cookie(const std::string& value,
                          std::chrono::seconds age) const {
  return cookieName() + "=" + value +
         "; Path=/; Max-Age=" + std::to_string(age.count()) +
         "; HttpOnly; SameSite=Strict" + (settings_.tls ? "; Secure" : "");
}

const UserEntry* Board::currentEntry(const std::string& name) const {
  return auth_ ? auth_->entry(name) : nullptr;
}

void Board::authenticate(const Request& request, const std::string& address,
                         Visit visit) {
  if (!auth_)
    return admitted(std::move(visit), Caller{"local", Role::marshal, address},
                    std::nullopt);
  const std::string authorization = field(request, http::field::authorization);
  const std::optional<std::string> token = cookieValue(request, cookieName());
  if (authorization.empty() && token) {
    const Sessions::Session* session = sessions_.find(
        *token, [this](const std::string& name) { return currentEntry(name); });
    if (!session) {
      Reply reply = visit.path == "/"
                        ? redirect(kLoginPage)
                        : jsonError(http::status::unauthorized,
                                  "the session has ended; log in again");
      reply.cookie = cookie("", std::chrono::seconds(0));
      return visit.done(std::move(reply));
    }
    if (visit.method == http::verb::post &&
        !sameToken(field(request, "X-CSRF-Token"), session->csrf))
      return visit.done(jsonError(http::status::forbidden,
                                "refused: no or a wrong X-CSRF-Token"));
    const Caller caller{session->user, session->entry.role, address};
    return admitted(std::move(visit), caller, session->csrf);
  }
  if (authorization.empty() && visit.path == "/")
    return visit.done(redirect(kLoginPage));
  // Only a request that brought no credentials at all is asked for them.
  const bool challenge = !token && !fromOwnPage(request);
  auth_->check(authorization, address,
               [this, visit = std::move(visit), address,
                challenge](AuthResult result) mutable {
                 if (result.verdict != Verdict::allowed)
                   return visit.done(refusal(result, challenge));
                 const Caller caller{result.user, result.entry.role, address};
                 admitted(std::move(visit), caller, std::nullopt);
               });
}

void Board::admitted(Visit visit, const Caller& caller,
                     const std::optional<std::string>& csrf) {
  if (visit.method == http::verb::post) {
    if (caller.role != Role::marshal)
      return visit.done(jsonError(http::status::forbidden,
                                "refused: a viewer cannot change anything"));
  } else if (visit.path == "/api/session") {
    nlohmann::ordered_json session{{"user", caller.user},
                                   {"role", roleName(caller.role)},
                                   {"csrf", nullptr}};
    if (csrf) session["csrf"] = *csrf;
    return visit.done(
        textReply(http::status::ok,
             session.dump(-1, ' ', false,
                          nlohmann::ordered_json::error_handler_t::replace)));
  } else if (ownMethods(visit.path)) {
    return route(visit.path, visit.query, std::move(visit.done));
  }
  if (api_ && api_(visit.method, visit.path, visit.query, std::move(visit.body),
                   caller, visit.done))
    return;
  visit.done(jsonError(http::status::not_found, "no such page"));
}

void Board::login(Request& request, const std::string& address, Done done) {
  // Without a users file nobody logs in: everyone is the marshal "local".
  if (!auth_) return done(redirect("/"));
  std::optional<std::string> user = queryParameter(request.body(), "user");
  std::optional<std::string> password = queryParameter(request.body(), "password");
  sodium_memzero(request.body().data(), request.body().size());
  if (!user || !password)
    return done(jsonError(http::status::bad_request,
                        "the form's fields are user and password"));
  auth_->login(*user, std::move(*password), address,
               [this, done = std::move(done)](AuthResult result) {
                 if (result.verdict == Verdict::denied) {
                   Reply reply = jsonError(http::status::unauthorized,
                                         "wrong user or password");
                   reply.delay = result.delay;
                   return done(std::move(reply));
                 }
                 if (result.verdict != Verdict::allowed)
                   return done(refusal(result, false));
                 Reply reply = redirect("/");
                 reply.cookie =
                     cookie(sessions_.open(result.user, result.entry),
                            sessions_.lifetime());
                 done(std::move(reply));
               });
}

// Ends the session the cookie names, if any, and has the browser forget
// the cookie; answers the same when there was nothing to end.
void Board::logout(const Request& request, Done done) {
  Reply reply = textReply(http::status::ok, "{\"logged_out\":true}");
  if (!auth_) return done(std::move(reply));
  if (const auto token = cookieValue(request, cookieName())) {
    const Sessions::Session* session = sessions_.find(
        *token, [this](const std::string& name) { return currentEntry(name); });
    if (session && !sameToken(field(request, "X-CSRF-Token"), session->csrf))
      return done(jsonError(http::status::forbidden,
                          "refused: no or a wrong X-CSRF-Token"));
    sessions_.close(*token);
  }
  reply.cookie = cookie("", std::chrono::seconds(0));
  done(std::move(reply));
}

Reply Board::snapshotBody(const std::string Snapshot::*member) const {
  if (!snapshot_)
    return jsonError(http::status::service_unavailable,
                   "the database has not been read yet");
  Reply reply;
  reply.body = (*snapshot_).*member;
  reply.keep = snapshot_;
  return reply;
}

void Board::route(const std::string& path, const std::string& query,
                  Done done) {
  if (path == "/api/room") {
    if (auto at = queryParameter(query, "at")) {
      Reply reply = roomAt(*at, done);
      if (done) done(std::move(reply));
      return;
    }
    return done(snapshotBody(&Snapshot::room));
  }
  if (path == "/api/exits") {
    const auto limit =
        countParameter(queryParameter(query, "limit"), kDefaultExits, kMaxExits);
    if (!limit)
      return done(jsonError(http::status::bad_request,
                          "limit is a whole number from 1 to 1000"));
    if (!snapshot_ || *limit == kDefaultExits)
      return done(snapshotBody(&Snapshot::exitsDefault));
    return done(
        textReply(http::status::ok,
             exitsDocument(snapshot_->asOf, snapshot_->lists->exits, *limit)));
  }
  if (path == "/api/occupancy") {
    if (snapshot_ && !snapshot_->historyMissing.empty()) {
      Reply reply = snapshotBody(&Snapshot::historyMissing);
      reply.status = http::status::service_unavailable;
      return done(std::move(reply));
    }
    return done(snapshotBody(&Snapshot::occupancy));
  }
  if (path == "/api/status") return done(textReply(http::status::ok, status()));
  if (path == "/api/events") {
    Reply reply;
    reply.type = "text/event-stream";
    reply.stream = true;
    return done(std::move(reply));
  }
  if (path == "/metrics")
    return done(textReply(http::status::ok,
        prometheusText(
            metrics_,
            snapshot_ ? static_cast<long long>(snapshot_->lists->inRoom) : -1,
            databaseOk_),
        "text/plain; version=0.0.4; charset=utf-8"));
  if (path == "/") return done(fileReply(*findStaticFile("index.html")));
  done(jsonError(http::status::not_found, "no such page"));
}

// Empties `done` when the answer comes later, from the history reader.
Reply Board::roomAt(const std::string& at, Done& done) {
  const std::optional<std::string> instant = databaseFromIso(at);
  if (!instant)
    return jsonError(http::status::bad_request,
                   "at is an ISO-8601 instant with its zone, e.g. "
                   "2026-12-15T14:00:00Z");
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
    done = nullptr;
    return {};
  }
  Reply busy = jsonError(http::status::service_unavailable,
                       "too many history reads waiting; try again");
  busy.retryAfter = 1s;
  return busy;
}

void Board::historyAnswered(std::uint64_t ask, HistoryAnswer found) {
  const auto waiting = historyWaiting_.find(ask);
  if (waiting == historyWaiting_.end()) return;
  Done done = std::move(waiting->second);
  historyWaiting_.erase(waiting);
  if (found.body)
    done(textReply(http::status::ok, std::move(*found.body)));
  else if (!found.missing.empty())
    done(textReply(http::status::service_unavailable, std::move(found.missing)));
  else
    done(jsonError(http::status::service_unavailable,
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
    if (roomEventOf_ != snapshot_.get()) {
      roomEvent_ = event(nullptr, snapshot_->room);
      roomEventOf_ = snapshot_.get();
    }
    events.push_back(roomEvent_);
  }
  events.push_back(event("status", status()));
  if (apiOpening_)
    if (EventPtr opening = apiOpening_()) events.push_back(std::move(opening));
  if (!keepAliveEvent_) keepAliveEvent_ = makeEvent(keepAlive());
  events.push_back(keepAliveEvent_);
  return events;
}

bool Board::subscribe(EventSink* sink, const std::string& client) {
  if (streams_.count(sink)) return true;
  if (streamShares_.held(client) >= settings_.streamsPerAddress) {
    ++metrics_.streamsOverShare;
    return false;
  }
  streamShares_.take(client);
  streams_.emplace(sink, client);
  metrics_.streamsOpen = streams_.size();
  return true;
}

void Board::unsubscribe(EventSink* sink) {
  const auto found = streams_.find(sink);
  if (found == streams_.end()) return;
  streamShares_.give(found->second);
  streams_.erase(found);
  metrics_.streamsOpen = streams_.size();
}

void Board::broadcast(EventPtr event) {
  forEachStream([&](EventSink& sink) { sink.push(event); });
}

void Board::announce(long long tag, EventPtr event) {
  forEachStream([&](EventSink& sink) { sink.pushLatest(event, tag); });
}

void Board::forEachStream(const std::function<void(EventSink&)>& tell) {
  // A sink may leave while it is told (a stalled reader is dropped).
  std::vector<EventSink*> sinks;
  sinks.reserve(streams_.size());
  for (const auto& stream : streams_) sinks.push_back(stream.first);
  for (EventSink* sink : sinks)
    if (streams_.count(sink)) tell(*sink);
}

void Board::heartbeat() {
  if (!keepAliveEvent_) keepAliveEvent_ = makeEvent(keepAlive());
  broadcast(keepAliveEvent_);
}

void Board::publish(PollReport report) {
  ++metrics_.polls;
  metrics_.lastPollSeconds = report.seconds;
  metrics_.pollSecondsSum += report.seconds;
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
    if (wasOk || unreachableSince_.empty()) {
      databaseOk_ = false;
      unreachableSince_ = isoFromTime(std::chrono::system_clock::now());
    }
  }
  if (databaseOk_ != wasOk || metrics_.polls == 1)
    broadcast(event("status", status()));
}

}  // namespace intercom::board
