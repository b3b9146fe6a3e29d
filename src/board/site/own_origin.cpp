/*
 * Decides whether a request was sent to one of the board's names and whether a write comes from
 * the board's own page. parsePublicOrigin() checks and normalises the configured address once;
 * OwnOrigin then compares each request's headers with it. Both sides of a comparison must be
 * brought to the same form first, host names by hostName() and origins by normalOrigin(), since
 * the final test is plain string equality. OwnOrigin changes nothing after construction, so its
 * answers depend on the request and the settings alone.
 */
#include "site/own_origin.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>

#include "net/client_address.h"

namespace intercom::board {

namespace {

namespace http = boost::beast::http;

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first of a list a proxy may have added to, trimmed.
std::string firstItem(const std::string& list) {
  // "https, http" gives "https"; a blank first item gives an empty string, which the callers treat
  // as no header.
  std::string item = list.substr(0, list.find(','));
  const size_t start = item.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  return item.substr(start, item.find_last_not_of(" \t") - start + 1);
}

// An origin as compared: lowercase, without the scheme's own port.
std::string normalOrigin(std::string origin) {
  origin = lowered(origin);
  for (const char* own : {"http://", "https://"}) {
    const std::string scheme(own);
    const std::string port = scheme == "http://" ? ":80" : ":443";
    if (origin.rfind(scheme, 0) == 0 && origin.size() > port.size() &&
        origin.compare(origin.size() - port.size(), port.size(), port) == 0)
      origin.resize(origin.size() - port.size());
  }
  return origin;
}

bool hostChars(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
      return false;
  return true;
}

bool pathChars(std::string_view path) {
  for (char c : path)
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-._~/%").find(c) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::string hostName(std::string_view host) {
  if (!host.empty() && host[0] == '[')
    return lowered(host.substr(1, host.find(']') - 1));
  // The last ':' is taken for the port's, so an IPv6 address must come in brackets.
  return lowered(host.substr(0, host.rfind(':')));
}

std::optional<PublicOrigin> parsePublicOrigin(const std::string& url) {
  PublicOrigin out;
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  out.scheme = lowered(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  const std::string rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  if (authority.empty()) return std::nullopt;
  out.prefix = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!pathChars(out.prefix) || out.prefix.find("//") != std::string::npos)
    return std::nullopt;
  // Added before the dot check, so that a final "/.." becomes "/../" and is caught there.
  if (out.prefix.back() != '/') out.prefix += '/';
  // No dot segments: the browser would resolve them away.
  if (out.prefix.find("/./") != std::string::npos ||
      out.prefix.find("/../") != std::string::npos)
    return std::nullopt;
  std::string name, port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    name = authority.substr(1, close - 1);
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(name, error);
    if (error) return std::nullopt;
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    name = "[" + lowered(name) + "]";
  } else {
    const size_t portAt = authority.find(':');
    name = authority.substr(0, portAt);
    if (portAt != std::string::npos) port = authority.substr(portAt + 1);
    // A '@', '?' or '#' in the authority fails here, or in the port check below when it follows
    // the ':'.
    if (!hostChars(name)) return std::nullopt;
    name = lowered(name);
  }
  // "host:" leaves `port` empty just as "host" does; the authority's last character tells them
  // apart, and the bare colon is refused.
  if (!port.empty() || authority.back() == ':') {
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    // Five digits at most, so strtol cannot overflow. Going through a number also drops leading
    // zeros: "08080" ends up as ":8080".
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535) return std::nullopt;
    const bool own = (out.scheme == "http" && number == 80) ||
                     (out.scheme == "https" && number == 443);
    if (!own) name += ":" + std::to_string(number);
  }
  out.host = name;
  return out;
}

OwnOrigin::OwnOrigin(bool tls, std::optional<PublicOrigin> publicOrigin,
                     std::string listenHost)
    : tls_(tls),
      public_(std::move(publicOrigin)),
      listenHost_(lowered(listenHost)) {}

bool OwnOrigin::secure(const Request& request) const {
  if (tls_) return true;
  // A configured public origin settles the question; X-Forwarded-Proto counts only when there is
  // none.
  if (public_) return public_->scheme == "https";
  return lowered(firstItem(fieldValue(request, "X-Forwarded-Proto"))) ==
         "https";
}

bool OwnOrigin::ownHost(const Request& request) const {
  const std::string host = fieldValue(request, http::field::host);
  if (host.empty()) return true;
  const std::string name = hostName(host);
  if (name == "localhost" || name == listenHost_) return true;
  if (public_ && name == hostName(public_->host)) return true;
  boost::system::error_code error;
  // This parses text and looks up no name, so a foreign name that merely resolves to loopback is
  // still not the board's.
  const auto address = boost::asio::ip::make_address(name, error);
  return !error && isLoopback(address);
}

std::vector<std::string> OwnOrigin::origins(const Request& request) const {
  // The page as the browser got it: from the public origin when there is
  // one, else as a trusted proxy says; and the board's own, for a browser
  // on its address directly, but never the public name by another scheme.
  std::vector<std::string> out;
  const std::string host = fieldValue(request, http::field::host);
  const std::string proto = firstItem(fieldValue(request, "X-Forwarded-Proto"));
  if (public_) {
    out.push_back(normalOrigin(public_->origin()));
  } else if (!proto.empty()) {
    const std::string forwarded =
        firstItem(fieldValue(request, "X-Forwarded-Host"));
    const std::string seen = forwarded.empty() ? host : forwarded;
    if (!seen.empty()) out.push_back(normalOrigin(proto + "://" + seen));
  }
  if (!host.empty() && !(public_ && hostName(host) == hostName(public_->host)))
    out.push_back(normalOrigin((tls_ ? "https://" : "http://") + host));
  return out;
}

bool OwnOrigin::fromOwnPage(const Request& request) const {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) {
    const std::string site = fieldValue(request, "Sec-Fetch-Site");
    // Without Origin, a browser may still tell through Sec-Fetch-Site: "cross-site" and
    // "same-site" are refused, while "none", a request the user started directly, passes. A script
    // sends neither header and passes too.
    return site.empty() || site == "same-origin" || site == "none";
  }
  const std::string given = normalOrigin(std::string(origin->value()));
  // Each entry holds "://", so an Origin of "null" matches none of them.
  for (const std::string& own : origins(request))
    if (given == own) return true;
  return false;
}

std::string OwnOrigin::routed(std::string path) const {
  // The prefix's final '/' stays as the start of the result: with "/intercom/",
  // "/intercom/api/status" becomes "/api/status". A path without the prefix, "/intercom" included,
  // is returned as it came.
  if (public_ && public_->prefix.size() > 1 &&
      path.rfind(public_->prefix, 0) == 0)
    return path.substr(public_->prefix.size() - 1);
  return path;
}

}  // namespace intercom::board
