#include "board.h"

#include <boost/asio/post.hpp>
#include <cstdlib>

#include "auth.h"
#include "history_reader.h"
#include "iso_time.h"
#include "static_files.h"

namespace {

using namespace std::chrono_literals;

// Connections an address may open past its share that are still told so
// (503); any more are closed at once, so that refusals cannot take the
// places they refuse.
constexpr size_t kOverShareAnswered = 8;
constexpr auto kOverShareRetry = 5s;

Reply text(http::status status, std::string body,
           const char* type = "application/json") {
  auto owned = std::make_shared<const std::string>(std::move(body));
  Reply reply;
  reply.status = status;
  reply.type = type;
  reply.body = *owned;
  reply.keep = std::move(owned);
  return reply;
}

Reply problem(http::status status, const std::string& why) {
  Reply reply = text(status, "{\"error\":\"" + why + "\"}");
  return reply;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += char(
          std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `name` in a query string; nothing when absent.
std::optional<std::string> parameter(const std::string& query,
                                     const std::string& name) {
  std::optional<std::string> value;
  size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t equals = pair.find('=');
    if (percentDecoded(pair.substr(0, equals)) == name)
      value = equals == std::string::npos
                  ? std::string()
                  : percentDecoded(pair.substr(equals + 1));
    at = end + 1;
  }
  return value;
}

std::optional<size_t> exitLimit(const std::optional<std::string>& text) {
  if (!text) return kDefaultExits;
  if (text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const size_t limit = std::strtoul(text->c_str(), nullptr, 10);
  if (limit < 1 || limit > kMaxExits) return std::nullopt;
  return limit;
}

std::shared_ptr<const std::string> event(const char* name,
                                         const std::string& data) {
  std::string framed;
  if (name) framed += std::string("event: ") + name + "\n";
  framed += "data: " + data + "\n\n";
  return std::make_shared<const std::string>(std::move(framed));
}

}  // namespace

void Board::attach(Authenticator* auth, HistoryReader* history,
                   std::function<void(std::function<void()>)> toIoThread) {
  auth_ = auth;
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
  Reply reply = problem(
      http::status::service_unavailable,
      std::string("too many ") + what + " from one address; try again later");
  reply.retryAfter = kOverShareRetry;
  return reply;
}

void Board::applyHeaders(http::fields& fields, const Reply& reply) const {
  fields.set("Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; "
             "img-src 'self'; connect-src 'self'; base-uri 'none'; "
             "form-action 'none'; frame-ancestors 'none'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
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
    fields.set(http::field::allow, "GET");
}

void Board::handle(const Request& request, const std::string& address,
                   Done done) {
  const std::string_view target = request.target();
  const size_t question = target.find('?');
  std::string path(target.substr(0, question));
  std::string query(question == std::string_view::npos
                        ? std::string_view()
                        : target.substr(question + 1));
  if (request.method() != http::verb::get) {
    Reply reply = problem(http::status::method_not_allowed, "GET only");
    return done(reply);
  }
  if (path == "/healthz") {
    const bool healthy =
        databaseOk_ && std::chrono::steady_clock::now() - lastGoodPoll_ <=
                           settings_.healthBound;
    return done(
        text(healthy ? http::status::ok : http::status::service_unavailable,
             healthy ? "ok\n" : "unavailable\n", "text/plain; charset=utf-8"));
  }
  if (!auth_) return route(path, query, std::move(done));
  const auto header = request.find(http::field::authorization);
  const std::string authorization =
      header == request.end() ? std::string() : std::string(header->value());
  auth_->check(authorization, address,
               [this, path = std::move(path), query = std::move(query),
                done = std::move(done)](AuthResult result) mutable {
                 Reply reply;
                 switch (result.verdict) {
                   case Verdict::allowed:
                     return route(path, query, std::move(done));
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
                 reply.delay = result.delay;
                 reply.retryAfter = result.retryAfter;
                 done(std::move(reply));
               });
}

Reply Board::snapshotBody(const std::string Snapshot::*member) const {
  if (!snapshot_)
    return problem(http::status::service_unavailable,
                   "the database has not been read yet");
  Reply reply;
  reply.body = (*snapshot_).*member;
  reply.keep = snapshot_;
  return reply;
}

void Board::route(const std::string& path, const std::string& query,
                  Done done) {
  if (path == "/api/room") {
    if (auto at = parameter(query, "at")) {
      Reply reply = roomAt(*at, done);
      if (done) done(std::move(reply));
      return;
    }
    return done(snapshotBody(&Snapshot::room));
  }
  if (path == "/api/exits") {
    const auto limit = exitLimit(parameter(query, "limit"));
    if (!limit)
      return done(problem(http::status::bad_request,
                          "limit is a whole number from 1 to 1000"));
    if (!snapshot_ || *limit == kDefaultExits)
      return done(snapshotBody(&Snapshot::exitsDefault));
    return done(
        text(http::status::ok,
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
  if (path == "/api/status") return done(text(http::status::ok, status()));
  if (path == "/api/events") {
    Reply reply;
    reply.type = "text/event-stream";
    reply.stream = true;
    return done(std::move(reply));
  }
  if (path == "/metrics")
    return done(text(
        http::status::ok,
        prometheusText(
            metrics_,
            snapshot_ ? static_cast<long long>(snapshot_->lists->inRoom) : -1,
            databaseOk_),
        "text/plain; version=0.0.4; charset=utf-8"));
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  if (!path.empty() && path[0] == '/' && name.find('/') == std::string::npos)
    if (const StaticFile* file = findStaticFile(name)) {
      Reply reply;
      reply.type = contentTypeFor(file->name);
      reply.body = file->bytes;
      reply.data = false;
      return done(std::move(reply));
    }
  done(problem(http::status::not_found, "no such page"));
}

// Empties `done` when the answer comes later, from the history reader.
Reply Board::roomAt(const std::string& at, Done& done) {
  const std::optional<std::string> instant = databaseFromIso(at);
  if (!instant)
    return problem(http::status::bad_request,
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
  Reply busy = problem(http::status::service_unavailable,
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

std::shared_ptr<const std::string> Board::openingEvents() const {
  std::string events = "retry: 2000\n\n";
  if (snapshot_) events += *event(nullptr, snapshot_->room);
  events += *event("status", status());
  events += keepAlive();
  return std::make_shared<const std::string>(std::move(events));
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

void Board::broadcast(std::shared_ptr<const std::string> event) {
  // A sink may leave while it is told (a stalled reader is dropped).
  std::vector<EventSink*> sinks;
  sinks.reserve(streams_.size());
  for (const auto& stream : streams_) sinks.push_back(stream.first);
  for (EventSink* sink : sinks)
    if (streams_.count(sink)) sink->push(event);
}

void Board::heartbeat() {
  broadcast(std::make_shared<const std::string>(keepAlive()));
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
    if (report.changed || first) broadcast(event(nullptr, snapshot_->room));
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
