// The table a path is answered from: the first route whose pattern and
// method match, what its stars matched, and the methods a path takes when
// none of its routes takes the one asked for.
#include <gtest/gtest.h>

#include <string>

#include "http/router.h"

namespace {

namespace http = boost::beast::http;
using Routes = intercom::board::Router<std::string>;

Routes table() {
  Routes routes;
  routes.on(http::verb::get, "/api/musters", "list")
      .on(http::verb::post, "/api/musters", "start")
      .on(http::verb::get, "/api/musters/current", "current")
      .on(http::verb::get, "/api/musters/*", "show")
      .on(http::verb::post, "/api/musters/*/marks", "mark")
      .on(http::verb::get, "/", "page");
  return routes;
}

TEST(Router, TheFirstMatchingRouteAnswersWithWhatItsStarsMatched) {
  const Routes routes = table();
  struct Case {
    http::verb method;
    std::string path, handler, captures, allow;
  } cases[] = {
      {http::verb::get, "/api/musters", "list", "", ""},
      {http::verb::post, "/api/musters", "start", "", ""},
      // Earlier routes win: "current" is not a muster's number.
      {http::verb::get, "/api/musters/current", "current", "", ""},
      {http::verb::get, "/api/musters/12", "show", "12", ""},
      {http::verb::get, "/api/musters/", "show", "", ""},
      {http::verb::post, "/api/musters/7/marks", "mark", "7", ""},
      {http::verb::get, "/", "page", "", ""},
      // A path some route has, asked with another method: its methods.
      {http::verb::post, "/api/musters/12", "", "", "GET"},
      {http::verb::post, "/api/musters/current", "", "", "GET"},
      {http::verb::get, "/api/musters/7/marks", "", "", "POST"},
      {http::verb::put, "/api/musters", "", "", "GET, POST"},
      // No route's pattern: nothing at all.
      {http::verb::get, "/api/musters/7/marks/8", "", "", ""},
      {http::verb::get, "/api/mustersX", "", "", ""},
      {http::verb::get, "", "", "", ""},
      {http::verb::get, "/api", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.path);
    const Routes::Found found = routes.find(c.method, c.path);
    EXPECT_EQ(found.handler ? *found.handler : "", c.handler);
    std::string captures;
    for (std::string_view capture : found.captures)
      captures += (captures.empty() ? "" : ",") + std::string(capture);
    EXPECT_EQ(captures, c.captures);
    EXPECT_EQ(found.allow, c.allow);
  }
}

}  // namespace
