#include "net/client_address.h"

#include <algorithm>
#include <string_view>

namespace intercom::board {

namespace {
std::string_view trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}
}  // namespace

bool isLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6)
             .is_loopback();
}

bool isTrustedProxy(const std::string& peer, const TrustedProxies& proxies) {
  if (proxies.empty()) return false;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(peer, error);
  return !error &&
         std::find(proxies.begin(), proxies.end(), address) != proxies.end();
}

std::string clientAddress(const std::string& peer,
                          const boost::beast::http::fields& headers,
                          const TrustedProxies& proxies) {
  if (!isTrustedProxy(peer, proxies)) return peer;
  // Several header lines are one list; the first address of the first line
  // is the client the proxy saw. Anything but a plain address there (a
  // port, a name, "unknown", nothing) leaves the proxy's own.
  const auto header = headers.find("X-Forwarded-For");
  if (header == headers.end()) return peer;
  const std::string_view list = header->value();
  const std::string first(trimmed(list.substr(0, list.find(','))));
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(first, error);
  if (error || first.empty()) return peer;
  return address.to_string();
}

}  // namespace intercom::board
