// What the board reads of a request's fields and writes in an answer's:
// whether Accept-Encoding lets an event stream be gzip, and the headers a
// proxy needs to pass a stream on at once.
#include <gtest/gtest.h>

#include "http/request_fields.h"
#include "http/security_headers.h"

using intercom::board::acceptsGzip;
using intercom::board::Reply;
using intercom::board::setReplyHeaders;

namespace {

namespace http = boost::beast::http;

TEST(AcceptEncoding, GzipOnlyWithAWeightAboveZero) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"gzip, deflate, br", true},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"br;q=1, gzip;q=0.001", true},
      {" gzip ; q=0.5 ", true},
      {"gzip;Q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;level=9", true},
      {"gzip;q=0", false},
      {"gzip;q=0.0", false},
      {"gzip;q=0.000", false},
      {"gzip; q=0", false},
      {"gzip;level=1;q=0", false},
      {"gzip;Q=0", false},
      {"gzip;q=0, *", false},
      {"*, gzip;q=0", false},
      {"gzip, gzip;q=0", false},
      {"x-gzip;q=0", false},
      {"*;q=0", false},
      {"gzip;q=2", false},
      {"gzip;q=1.001", false},
      {"gzip;q=0.5000", false},
      {"gzip;q=.5", false},
      {"gzip;q=x", false},
      {"gzip;q=", false},
      {"deflate, br", false},
      {"identity", false},
      {"gzipped", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(acceptsGzip(c.header), c.gzip);
  }
}

// nginx buffers an answer it proxies unless the answer says not to, and a
// proxy that transforms would hold events back for a fuller block; answers
// that are no stream stay as they were.
TEST(ReplyHeaders, AStreamTellsProxiesToPassItOnAsItIs) {
  Reply stream;
  stream.type = "text/event-stream";
  stream.stream = true;
  http::fields streamed;
  setReplyHeaders(streamed, stream, false);
  EXPECT_EQ(streamed["X-Accel-Buffering"], "no");
  EXPECT_EQ(streamed[http::field::cache_control], "no-store, no-transform");

  http::fields page, data;
  Reply file;
  file.data = false;
  setReplyHeaders(page, file, false);
  setReplyHeaders(data, Reply{}, false);
  EXPECT_EQ(page.count("X-Accel-Buffering"), 0u);
  EXPECT_EQ(page[http::field::cache_control], "no-cache");
  EXPECT_EQ(data[http::field::cache_control], "no-store");
}

// HSTS only where the browser came over https: the board's own TLS, or a
// proxy's (Reply::https).
TEST(ReplyHeaders, StrictTransportSecurityOnlyOverHttps) {
  Reply overHttps;
  overHttps.https = true;
  for (const auto& [tls, reply, hsts] :
       {std::tuple{false, Reply{}, false}, std::tuple{true, Reply{}, true},
        std::tuple{false, overHttps, true}}) {
    http::fields fields;
    setReplyHeaders(fields, reply, tls);
    EXPECT_EQ(fields.count(http::field::strict_transport_security),
              hsts ? 1u : 0u);
  }
}

}  // namespace
