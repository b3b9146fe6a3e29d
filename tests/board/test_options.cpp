// The command line: listening addresses, --add-user's role, trusted proxies,
// the shares and the public origin.
#include <gtest/gtest.h>

#include "options.h"

using intercom::board::BoardOptions;
using intercom::board::Command;
using intercom::board::Invocation;
using intercom::board::parseArguments;
using intercom::board::Role;

namespace {

// Parsing only: nothing listens on or connects to these addresses (192.0.2.1
// is a documentation address, never routed).
TEST(Options, ListenAddressesAndWhatTheyNeed) {
  // The address and port are compared only for accepted rows. With no arguments the board listens
  // on loopback at port 8080, and port 0 is taken as given. An IPv6 address needs brackets to set
  // it apart from its port and is reported without them.
  struct Case {
    std::vector<const char*> args;
    bool ok;
    const char* address;
    unsigned port;
  } cases[] = {
      {{}, true, "127.0.0.1", 8080},
      {{"--listen", "[::1]:9000"}, true, "::1", 9000},
      {{"--listen", "127.1.2.3:0"}, true, "127.1.2.3", 0},
      {{"--listen", "[::ffff:127.0.0.1]:80"}, true, "::ffff:127.0.0.1", 80},
      {{"--listen", "[::ffff:192.0.2.1]:80"}, false, "", 0},
      {{"--listen", "192.0.2.1:80", "--users", "u"}, false, "", 0},
      {{"--listen", "192.0.2.1:80", "--users", "u", "--tls-cert", "c",
        "--tls-key", "k"},
       true,
       "192.0.2.1",
       80},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"intercom-board"};
    // The program's name comes first, as in main's argv, so the arguments proper start at index 1.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto parsed = parseArguments(int(argv.size()), argv.data());
    // Indexing args[1] needs rows of either no arguments or at least two.
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[1]);
    ASSERT_EQ(std::holds_alternative<Invocation>(parsed), c.ok);
    // A refusal holds text, and std::get would throw on asking it for an Invocation.
    if (!c.ok) continue;
    const BoardOptions& options = std::get<Invocation>(parsed).options;
    EXPECT_EQ(options.address.to_string(), c.address);
    EXPECT_EQ(options.port, c.port);
  }
}

// The --add-user form is strict about its shape: the flag comes first, then file and name, then
// optionally --role with a value. Adding --listen in front is refused, and --role by itself is
// reported as an unknown argument.
TEST(Options, AddUserTakesARole) {
  struct Case {
    std::vector<const char*> args;
    const char* refusal;  // nullptr: accepted
    Role role;
  } cases[] = {
      {{"--add-user", "f", "ana"}, nullptr, Role::viewer},
      {{"--add-user", "f", "ana", "--role", "viewer"}, nullptr, Role::viewer},
      {{"--add-user", "f", "ana", "--role", "marshal"}, nullptr, Role::marshal},
      {{"--add-user", "f", "ana", "--role", "admin"},
       "--role wants viewer or marshal, not admin",
       Role::viewer},
      {{"--add-user", "f", "ana", "--role"}, "usage:", Role::viewer},
      {{"--add-user", "f", "ana", "--rol", "marshal"}, "usage:", Role::viewer},
      {{"--add-user", "f"}, "usage:", Role::viewer},
      {{"--listen", "127.0.0.1:1", "--add-user", "f", "ana"},
       "usage:",
       Role::viewer},
      {{"--role", "marshal"}, "unknown argument --role", Role::viewer},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"intercom-board"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.size());
    const auto parsed = parseArguments(int(argv.size()), argv.data());
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      // rfind with position 0 tests for a prefix, so the usage text may go on after "usage:"
      // without the table having to repeat it.
      EXPECT_EQ(std::get<std::string>(parsed).rfind(c.refusal, 0), 0u)
          << std::get<std::string>(parsed);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed));
    const Invocation& invocation = std::get<Invocation>(parsed);
    EXPECT_EQ(invocation.command, Command::addUser);
    EXPECT_EQ(invocation.addUserFile, "f");
    EXPECT_EQ(invocation.addUserName, "ana");
    // For the row without --role this checks the default, viewer.
    EXPECT_EQ(invocation.addUserRole, c.role);
  }
}

TEST(Options, TrustedProxiesAndShares) {
  // Zero connections or streams in an accepted row means the flag was not given, which is why an
  // explicit 0 is among the refusals. A number must be the whole argument: "5x" is refused rather
  // than read as 5.
  struct Case {
    std::vector<const char*> args;
    bool ok;
    std::vector<std::string> proxies;
    size_t connections, streams;  // 0: the default share
  } cases[] = {
      {{}, true, {}, 0, 0},
      {{"--trusted-proxy", "127.0.0.2", "--trusted-proxy", "::1"},
       true,
       {"127.0.0.2", "::1"},
       0,
       0},
      {{"--max-connections-per-address", "6", "--max-streams-per-address",
        "1000000"},
       true,
       {},
       6,
       1000000},
      {{"--trusted-proxy", "localhost"}, false, {}, 0, 0},
      {{"--trusted-proxy", "127.0.0.0/8"}, false, {}, 0, 0},
      {{"--trusted-proxy", "127.0.0.2:80"}, false, {}, 0, 0},
      {{"--trusted-proxy"}, false, {}, 0, 0},
      {{"--max-connections-per-address", "0"}, false, {}, 0, 0},
      {{"--max-streams-per-address", "1000001"}, false, {}, 0, 0},
      {{"--max-streams-per-address", "-1"}, false, {}, 0, 0},
      {{"--max-connections-per-address", "5x"}, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"intercom-board"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const char* arg : c.args) line += std::string(" ") + arg;
    SCOPED_TRACE(line);
    const auto parsed = parseArguments(int(argv.size()), argv.data());
    ASSERT_EQ(std::holds_alternative<Invocation>(parsed), c.ok);
    if (!c.ok) continue;
    const BoardOptions& options = std::get<Invocation>(parsed).options;
    // Turned back into text so that the comparison covers both the addresses and their order.
    std::vector<std::string> proxies;
    for (const auto& proxy : options.trustedProxies)
      proxies.push_back(proxy.to_string());
    EXPECT_EQ(proxies, c.proxies);
    EXPECT_EQ(options.connectionsPerAddress, c.connections);
    EXPECT_EQ(options.streamsPerAddress, c.streams);
  }
}

// --public-origin takes a URL (parsed in site/own_origin, tested there) and
// refuses what is none.
TEST(Options, PublicOrigin) {
  // Takes its arguments by value because it puts the program's name in front of them.
  const auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "intercom-board");
    return parseArguments(int(args.size()), args.data());
  };
  const auto given = parse({"--public-origin", "https://b.example/intercom"});
  ASSERT_TRUE(std::holds_alternative<Invocation>(given));
  // Refers into the result above, which is kept in a named variable for that reason.
  const auto& origin = std::get<Invocation>(given).options.publicOrigin;
  ASSERT_TRUE(origin.has_value());
  // The URL is split in two: the origin is scheme and host with no slash at the end, and the path
  // becomes the prefix.
  EXPECT_EQ(origin->origin(), "https://b.example");
  // The closing slash is added, as the argument ended in "/intercom"; a path can then be appended
  // to the prefix directly.
  EXPECT_EQ(origin->prefix, "/intercom/");
  // Without the flag the option stays empty, so code that uses it has to handle an absent origin.
  EXPECT_FALSE(std::get<Invocation>(parse({})).options.publicOrigin);
  // The first lacks a scheme and the second carries a user name, which an origin has no place for.
  for (const char* bad : {"b.example", "https://u@b.example/", ""}) {
    SCOPED_TRACE(bad);
    const auto refused = parse({"--public-origin", bad});
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    // The flag's name is looked for anywhere in the message, leaving the rest of the wording free
    // to change.
    EXPECT_NE(std::get<std::string>(refused).find("--public-origin"),
              std::string::npos);
  }
}

}  // namespace
