// Who a request comes from. Behind a reverse proxy every connection comes
// from the proxy, so failed logins and the per-address caps would punish
// every viewer for one. Only a peer named by --trusted-proxy may say who the
// client is, in X-Forwarded-For: from anyone else that header is the
// client's own word and is ignored.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <string>
#include <vector>

namespace intercom::board {

using TrustedProxies = std::vector<boost::asio::ip::address>;

// True for 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6.
bool isLoopback(const boost::asio::ip::address& address);

// True when `peer` (an address as text) is one of `proxies`.
bool isTrustedProxy(const std::string& peer, const TrustedProxies& proxies);

// The client's address as text: the first X-Forwarded-For address when the
// TCP peer is a trusted proxy and that address reads as one, `peer`
// otherwise.
std::string clientAddress(const std::string& peer,
                          const boost::beast::http::fields& headers,
                          const TrustedProxies& proxies);

}  // namespace intercom::board
