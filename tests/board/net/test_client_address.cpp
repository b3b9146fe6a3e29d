// Who a request comes from.
#include <gtest/gtest.h>

#include "net/client_address.h"
#include "options.h"

using intercom::board::clientAddress;
using intercom::board::TrustedProxies;

namespace {

// Only a trusted proxy's X-Forwarded-For names the client, and only when
// its first entry is an address; anything else leaves the TCP peer.
TEST(ClientAddress, FromTheFirstForwardedAddressOfATrustedProxyOnly) {
  const TrustedProxies proxies{boost::asio::ip::make_address("127.0.0.2"),
                               boost::asio::ip::make_address("::1")};
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // one header line each
    const char* client;
  } cases[] = {
      {"127.0.0.2", {"198.51.100.7"}, "198.51.100.7"},
      {"::1", {"198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.2", {"198.51.100.7, 127.0.0.9"}, "198.51.100.7"},
      {"127.0.0.2", {" \t198.51.100.7 ,x"}, "198.51.100.7"},
      {"127.0.0.2", {"198.51.100.7", "198.51.100.8"}, "198.51.100.7"},
      {"127.0.0.2", {"2001:DB8:0::1"}, "2001:db8::1"},
      {"127.0.0.2", {}, "127.0.0.2"},
      {"127.0.0.2", {""}, "127.0.0.2"},
      {"127.0.0.2", {" , 198.51.100.7"}, "127.0.0.2"},
      {"127.0.0.2", {"unknown"}, "127.0.0.2"},
      {"127.0.0.2", {"proxy.example"}, "127.0.0.2"},
      {"127.0.0.2", {"198.51.100.7:8080"}, "127.0.0.2"},
      {"127.0.0.2", {"[2001:db8::1]"}, "127.0.0.2"},
      {"127.0.0.2", {"198.51.100.7 198.51.100.8"}, "127.0.0.2"},
      {"127.0.0.2", {"198.51.100.256"}, "127.0.0.2"},
      // Anyone else's header is ignored, whatever it says.
      {"127.0.0.3", {"198.51.100.7"}, "127.0.0.3"},
      {"127.0.0.3", {"127.0.0.2"}, "127.0.0.3"},
      {"::2", {"198.51.100.7"}, "::2"},
  };
  for (const Case& c : cases) {
    boost::beast::http::fields headers;
    std::string trace = c.peer;
    for (const char* line : c.forwarded) {
      headers.insert("X-Forwarded-For", line);
      trace += std::string(" | ") + line;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(clientAddress(c.peer, headers, proxies), c.client);
  }
  boost::beast::http::fields forwarded;
  forwarded.set("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(clientAddress("127.0.0.2", forwarded, {}), "127.0.0.2");
}

}  // namespace
