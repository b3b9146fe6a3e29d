// Request targets: a query's keys and a target split into path and query.
#include <gtest/gtest.h>

#include "http/query.h"

using intercom::board::queryParameter;
using intercom::board::splitTarget;

namespace {

// A query string or a login form's body, as the API reads one of its keys.
TEST(Queries, DecodeTheLastValueOfAKey) {
  const std::optional<std::string> none;
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"at=1&limit=2", "limit", "2"},
      {"user=ana+maria&password=a%2Bb%20c", "user", "ana maria"},
      {"user=ana+maria&password=a%2Bb%20c", "password", "a+b c"},
      {"limit=1&limit=2", "limit", "2"},
      {"li%6Dit=3", "limit", "3"},
      {"limit", "limit", ""},
      {"limit=", "limit", ""},
      {"a=1=2", "a", "1=2"},
      {"name=%C3%A1%00x", "name", std::string("\xc3\xa1\0x", 4)},
      {"limitx=1&xlimit=2", "limit", none},
      {"", "limit", none},
      {"limit=%zz", "limit", none},
      {"limit=1%", "limit", none},
      {"limit=a b", "limit", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(queryParameter(c.query, c.name), c.value);
  }
}

// Paths and queries stay as sent; a target that is not a path is refused.
TEST(Queries, SplitARequestsTarget) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused
    const char* query;
  } cases[] = {
      {"/api/room?at=2026-12-15T12:00:00Z", "/api/room",
       "at=2026-12-15T12:00:00Z"},
      {"/api/exits", "/api/exits", ""},
      {"/api/exits?", "/api/exits", ""},
      {"/a%2Fb?x=%41", "/a%2Fb", "x=%41"},
      {"/api/room?at=%zz", nullptr, nullptr},
      {"/api/room?at=a b", nullptr, nullptr},
      {"http://127.0.0.1/api/room", nullptr, nullptr},
      {"*", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = splitTarget(c.target);
    ASSERT_EQ(got.has_value(), c.path != nullptr);
    if (!got) continue;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->query, c.query);
  }
}

}  // namespace
