#include "login/login_routes.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "http/query.h"
#include "login/auth.h"

namespace intercom::board {

namespace {

// Relative, so that they stay under the path the board is served at behind
// a proxy: "login" from the board's page, "./" from the login's.
constexpr char kLoginRedirect[] = "login";
constexpr char kBoardRedirect[] = "./";

// The page's own scripts: the browser says so on every request it makes for
// them. Their data requests never get a Basic challenge, which would make
// the browser ask for a password in a box of its own.
bool fromOwnPage(const Request& request) {
  return fieldValue(request, "Sec-Fetch-Site") == "same-origin";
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

}  // namespace

LoginRoutes::LoginRoutes(Authenticator* auth, SecureFor secure,
                         std::chrono::seconds sessionLifetime)
    : auth_(auth),
      secure_(std::move(secure)),
      sessions_(sessionLifetime, Sessions::Clock::now,
                auth ? auth->sessionStore() : nullptr) {
  sessions_.restore(
      [this](const std::string& name) { return currentEntry(name); });
  // The old line of a user must not outlive the file: not even when the
  // file gets it back before the session's next request.
  if (auth_)
    auth_->onReload([this] {
      sessions_.prune(
          [this](const std::string& name) { return currentEntry(name); });
    });
}

LoginRoutes::~LoginRoutes() {
  if (auth_) auth_->onReload(nullptr);
}

std::string LoginRoutes::cookieName(bool secure) {
  // Over https the prefix makes the browser refuse the cookie unless it is
  // Secure, for this host alone and for every path.
  return secure ? "__Host-intercom-session" : "intercom-session";
}

std::string LoginRoutes::cookie(bool secure, const std::string& value,
                                std::chrono::seconds age) {
  return cookieName(secure) + "=" + value +
         "; Path=/; Max-Age=" + std::to_string(age.count()) +
         "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

const UserEntry* LoginRoutes::currentEntry(const std::string& name) const {
  return auth_ ? auth_->entry(name) : nullptr;
}

void LoginRoutes::authenticate(const Request& request,
                               const std::string& address, Visit visit,
                               Admitted admitted) {
  if (!auth_)
    return admitted(std::move(visit), Caller{"local", Role::marshal, address},
                    std::nullopt);
  const std::string authorization =
      fieldValue(request, http::field::authorization);
  const std::optional<std::string> token = cookieValue(request, cookieName(secure_(request)));
  if (authorization.empty() && token) {
    const Sessions::Session* session = sessions_.find(
        *token, [this](const std::string& name) { return currentEntry(name); });
    if (!session) {
      // The login form says why it asks again; only a board without a state
      // folder forgets sessions at a restart.
      Reply reply = visit.path == "/"
                        ? redirect(std::string(kLoginRedirect) +
                                   (auth_->sessionStore() ? "?sessao=encerrada"
                                                          : "?sessao=perdida"))
                        : jsonError(http::status::unauthorized,
                                    "the session has ended; log in again");
      // The page's scripts then load "/", which says why and has the
      // browser forget the cookie.
      if (visit.path == "/")
        reply.cookie = cookie(secure_(request), "", std::chrono::seconds(0));
      return visit.done(std::move(reply));
    }
    if (visit.method == http::verb::post &&
        !sameToken(fieldValue(request, "X-CSRF-Token"), session->csrf))
      return visit.done(jsonError(http::status::forbidden,
                                  "refused: no or a wrong X-CSRF-Token"));
    const Caller caller{session->user, session->entry.role, address};
    return admitted(std::move(visit), caller, session->csrf);
  }
  if (authorization.empty() && visit.path == "/")
    return visit.done(redirect(kLoginRedirect));
  // Only a request that brought no credentials at all is asked for them.
  const bool challenge = !token && !fromOwnPage(request);
  auth_->check(authorization, address,
               [visit = std::move(visit), address, challenge,
                admitted = std::move(admitted)](AuthResult result) mutable {
                 if (result.verdict != Verdict::allowed)
                   return visit.done(refusal(result, challenge));
                 const Caller caller{result.user, result.entry.role, address};
                 admitted(std::move(visit), caller, std::nullopt);
               });
}

Reply LoginRoutes::sessionReply(const Caller& caller,
                                const std::optional<std::string>& csrf) {
  nlohmann::ordered_json session{{"user", caller.user},
                                 {"role", roleName(caller.role)},
                                 {"csrf", nullptr}};
  if (csrf) session["csrf"] = *csrf;
  return textReply(
      http::status::ok,
      session.dump(-1, ' ', false,
                   nlohmann::ordered_json::error_handler_t::replace));
}

void LoginRoutes::login(Request& request, const std::string& address,
                        Done done) {
  // Without a users file nobody logs in: everyone is the marshal "local".
  if (!auth_) return done(redirect(kBoardRedirect));
  std::optional<std::string> user = queryParameter(request.body(), "user");
  std::optional<std::string> password =
      queryParameter(request.body(), "password");
  sodium_memzero(request.body().data(), request.body().size());
  if (!user || !password)
    return done(jsonError(http::status::bad_request,
                          "the form's fields are user and password"));
  auth_->login(*user, std::move(*password), address,
               [this, secure = secure_(request),
                done = std::move(done)](AuthResult result) {
                 if (result.verdict == Verdict::denied) {
                   Reply reply = jsonError(http::status::unauthorized,
                                           "wrong user or password");
                   reply.delay = result.delay;
                   return done(std::move(reply));
                 }
                 if (result.verdict != Verdict::allowed)
                   return done(refusal(result, false));
                 Reply reply = redirect(kBoardRedirect);
                 reply.cookie =
                     cookie(secure, sessions_.open(result.user, result.entry),
                            sessions_.lifetime());
                 done(std::move(reply));
               });
}

// Ends the session the cookie names, if any, and has the browser forget
// the cookie; answers the same when there was nothing to end.
void LoginRoutes::logout(const Request& request, Done done) {
  Reply reply = textReply(http::status::ok, "{\"logged_out\":true}");
  if (!auth_) return done(std::move(reply));
  if (const auto token = cookieValue(request, cookieName(secure_(request)))) {
    const Sessions::Session* session = sessions_.find(
        *token, [this](const std::string& name) { return currentEntry(name); });
    if (session && !sameToken(fieldValue(request, "X-CSRF-Token"), session->csrf))
      return done(jsonError(http::status::forbidden,
                            "refused: no or a wrong X-CSRF-Token"));
    sessions_.close(*token);
  }
  reply.cookie = cookie(secure_(request), "", std::chrono::seconds(0));
  done(std::move(reply));
}

}  // namespace intercom::board
