// The login form's POST, the logout, the session cookie and the CSRF check,
// and who a request's caller is: by the session's cookie, or by the Basic
// credentials the request brings. Without a users file nobody logs in:
// everyone is the marshal "local". On the I/O thread.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/caller.h"
#include "http/reply.h"
#include "http/request_fields.h"
#include "login/sessions.h"

namespace intercom::board {

class Authenticator;

// The login form's page, and where the form is sent.
constexpr char kLoginPage[] = "/login";

// A request on its way through the board's checks.
struct Visit {
  boost::beast::http::verb method;
  std::string path, query, body;
  Done done;
};

class LoginRoutes {
 public:
  // Who a visit's caller is, once let in; `csrf` is their session's token,
  // none when Basic credentials or no users file let them in.
  using Admitted = std::function<void(Visit visit, const Caller& caller,
                                      const std::optional<std::string>& csrf)>;

  // Whether the browser sent the request over https: its cookie is then
  // for HTTPS only.
  using SecureFor = std::function<bool(const Request&)>;

  // `auth` null: no users file.
  LoginRoutes(Authenticator* auth, SecureFor secure,
              std::chrono::seconds sessionLifetime);
  ~LoginRoutes();
  LoginRoutes(const LoginRoutes&) = delete;
  LoginRoutes& operator=(const LoginRoutes&) = delete;

  bool withLogins() const { return auth_ != nullptr; }

  // POST /login, the form's user and password: a session and 303 to "/"
  // once they pass. The password is wiped from `request`.
  void login(Request& request, const std::string& address, Done done);
  // POST /logout: ends the cookie's session, if any.
  void logout(const Request& request, Done done);
  // Hands `visit` to `admitted` with its caller, or answers it with the
  // refusal; a write of a session must carry the session's CSRF token.
  void authenticate(const Request& request, const std::string& address,
                    Visit visit, Admitted admitted);

  // GET /api/session: who the caller is, and what their writes carry.
  static Reply sessionReply(const Caller& caller,
                            const std::optional<std::string>& csrf);

 private:
  // `secure`: as secure_ tells of the request.
  static std::string cookieName(bool secure);
  static std::string cookie(bool secure, const std::string& value,
                            std::chrono::seconds age);
  const UserEntry* currentEntry(const std::string& name) const;

  Authenticator* auth_;
  SecureFor secure_;
  Sessions sessions_;
};

}  // namespace intercom::board
