// Whose page a request comes from, and which name it was sent to. Browsers
// name the page that sent a POST in Origin ("null" when they will not
// say); one from any other page is refused, the login's included. A
// script's POST names none, and is let through to its credentials.
//
// Behind a reverse proxy the browser's origin is not the board's: the
// board serves plain HTTP on loopback while people type an https address,
// perhaps under a path. --public-origin says that address; without it a
// trusted proxy may say it per request in X-Forwarded-Proto and
// X-Forwarded-Host (those of any other peer are dropped before anything
// here reads them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_fields.h"

namespace intercom::board {

// The address people type to reach the board, e.g.
// https://board.example.com/intercom/.
struct PublicOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lowercase, with a port unless the scheme's own
  std::string prefix;  // the path, "/" or one that ends in '/'
  std::string origin() const { return scheme + "://" + host; }
};

// The URL as a public origin: http or https, a host, an optional port, an
// optional path (a '/' is added at its end); no user, query or fragment.
std::optional<PublicOrigin> parsePublicOrigin(const std::string& url);

// "evil.example" of "Evil.Example:8080", "::1" of "[::1]:8080".
std::string hostName(std::string_view host);

class OwnOrigin {
 public:
  // `tls`: the board itself serves https. `listenHost`: the address it
  // listens on, as text.
  OwnOrigin(bool tls, std::optional<PublicOrigin> publicOrigin,
            std::string listenHost);

  // Whether the browser sees the board over https: the cookie is then
  // Secure and __Host-, and the answers carry HSTS.
  bool secure(const Request& request) const;
  // Whether the request's Host is one of the board's own names: loopback
  // names, the listening address, the public origin's host. A request
  // without Host (no browser sends one) counts as the board's.
  bool ownHost(const Request& request) const;
  // Whether a write comes from the board's own page.
  bool fromOwnPage(const Request& request) const;
  // The path as the board's routes know it: without the public origin's
  // prefix, for a proxy that passes the path on as it is.
  std::string routed(std::string path) const;

 private:
  std::vector<std::string> origins(const Request& request) const;

  bool tls_;
  std::optional<PublicOrigin> public_;
  std::string listenHost_;
};

}  // namespace intercom::board
