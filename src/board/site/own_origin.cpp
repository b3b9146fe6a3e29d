#include "site/own_origin.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string>
#include <string_view>

#include "net/client_address.h"

namespace intercom::board {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

}  // namespace

bool fromOwnOrigin(const Request& request, bool tls, bool thisMachineOnly) {
  namespace http = boost::beast::http;
  const std::string host = fieldValue(request, http::field::host);
  // Without logins a write must also name this machine: a page whose name
  // is made to point here (DNS rebinding) has an origin that matches Host.
  if (thisMachineOnly && !loopbackHost(host)) return false;
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) {
    const std::string site = fieldValue(request, "Sec-Fetch-Site");
    return site.empty() || site == "same-origin" || site == "none";
  }
  if (host.empty()) return false;
  const char* scheme = tls ? "https://" : "http://";
  const std::string defaultPort = tls ? ":443" : ":80";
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

}  // namespace intercom::board
