// Pieces of the board without a server: reading and writing instants, the
// documents' bytes, the command line, who a request comes from, the table
// of failed logins, the users file and login sessions.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "net/client_address.h"
#include "room/documents.h"
#include "common/iso_time.h"
#include "login/login_strikes.h"
#include "options.h"
#include "http/query.h"
#include "login/sessions.h"
#include "support.h"
#include "login/users.h"

using intercom::board::BoardOptions;
using intercom::board::clientAddress;
using intercom::board::Command;
using intercom::board::databaseFromIso;
using intercom::board::ExitItems;
using intercom::board::exitItems;
using intercom::board::exitsDocument;
using intercom::board::Invocation;
using intercom::board::isoFromDatabase;
using intercom::board::isoFromTime;
using intercom::board::LoginStrikes;
using intercom::board::parseArguments;
using intercom::board::PersonRow;
using intercom::board::queryParameter;
using intercom::board::readUsers;
using intercom::board::Role;
using intercom::board::roomArray;
using intercom::board::Sessions;
using intercom::board::splitTarget;
using intercom::board::TrustedProxies;
using intercom::board::UserEntry;
using intercom::board::Users;

namespace {

// An offset is taken off the local time to reach UTC: 23:30 at -03:00 is 02:30 on the next day.
// Fractions are padded to the column's six digits, so .5 becomes .500000, and a seventh digit is
// refused rather than rounded. The year bounds apply to the instant after conversion, which is why
// 23:00 on the last day of 9999 at -03:00 is refused.
TEST(Instants, ReadAsTheDatabasesUtcText) {
  struct Case {
    const char* iso;
    const char* database;  // nullptr: refused
  } cases[] = {
      {"2026-12-15T12:00:00Z", "2026-12-15 12:00:00.000000"},
      {"2026-12-15T12:00:00.5Z", "2026-12-15 12:00:00.500000"},
      {"2026-12-15T12:00:00.123456Z", "2026-12-15 12:00:00.123456"},
      {"2026-12-15t12:00:00z", "2026-12-15 12:00:00.000000"},
      {"2026-12-15T09:00:00-03:00", "2026-12-15 12:00:00.000000"},
      {"2026-12-15T23:30:00-03:00", "2026-12-16 02:30:00.000000"},
      {"2027-01-01T01:00:00+05:30", "2026-12-31 19:30:00.000000"},
      {"2028-02-29T00:00:00Z", "2028-02-29 00:00:00.000000"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-04-31T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-12-15T24:00:00Z", nullptr},
      {"2026-12-15T12:60:00Z", nullptr},
      {"2026-12-15T12:00:60Z", nullptr},
      {"2026-12-15T12:00:00", nullptr},
      {"2026-12-15T12:00:00.Z", nullptr},
      {"2026-12-15T12:00:00.1234567Z", nullptr},
      {"2026-12-15T12:00:00+0300", nullptr},
      {"2026-12-15T12:00:00+24:00", nullptr},
      {"2026-12-15 12:00:00Z", nullptr},
      {"2026-12-15", nullptr},
      {"2026-12-15T12:00:00ZZ", nullptr},
      {"", nullptr},
      {"0999-12-31T00:00:00Z", nullptr},
      // Leap years by the century rules; offsets that carry the day, the
      // month and the year; a zone that takes the instant out of DATETIME.
      {"2000-02-29T12:00:00Z", "2000-02-29 12:00:00.000000"},
      {"2100-02-29T12:00:00Z", nullptr},
      {"2024-03-01T01:00:00+02:00", "2024-02-29 23:00:00.000000"},
      {"2026-12-31T22:00:00.000001-03:00", "2027-01-01 01:00:00.000001"},
      {"2026-12-15T12:00:00-00:30", "2026-12-15 12:30:00.000000"},
      {"9999-12-31T23:00:00-03:00", nullptr},
      {"1000-01-01T01:00:00+03:00", nullptr},
      // RFC 3339's fixed widths: no one-digit fields, no minutes past 59.
      {"2026-1-15T12:00:00Z", nullptr},
      {"2026-12-15T1:00:00Z", nullptr},
      {"2026-12-15T12:00:00+3:00", nullptr},
      {"2026-12-15T12:00:00+02:75", nullptr},
      {"2026-12-15T12:00:00.+00:00", nullptr},
      {"+2026-12-15T12:00:00Z", nullptr},
  };
  for (const Case& c : cases) {
    // The rows share the expectations below, so a failure can only be told apart by the input
    // named here.
    SCOPED_TRACE(c.iso);
    const auto got = databaseFromIso(c.iso);
    // The two cases are split because a std::string cannot be built from a null pointer. Wrapping
    // the expected text in an optional lets an unexpected refusal show as a mismatch instead of
    // dereferencing an empty result.
    if (c.database)
      EXPECT_EQ(got, std::optional<std::string>(c.database));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

TEST(Instants, WrittenWithMillisecondsAndZ) {
  EXPECT_EQ(isoFromDatabase("2026-12-15 12:00:00.123456"),
            "2026-12-15T12:00:00.123Z");
  EXPECT_EQ(isoFromDatabase("2026-12-15 12:00:00"), "2026-12-15T12:00:00.000Z");
  EXPECT_EQ(isoFromTime(std::chrono::system_clock::time_point(
                std::chrono::milliseconds(1781524800123))),
            "2026-06-15T12:00:00.123Z");
  // An instant before 1970 has to be split by rounding down. One millisecond before the epoch is
  // second -1 plus 999 milliseconds; rounding toward zero would give second 0 and a negative
  // fraction.
  EXPECT_EQ(isoFromTime(std::chrono::system_clock::time_point(
                std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");
}

// A query string or a login form's body, as the API reads one of its keys.
TEST(Queries, DecodeTheLastValueOfAKey) {
  // Stands for a key that is absent or whose query cannot be decoded. It differs from an empty
  // value: "limit" and "limit=" both yield a present but empty string.
  const std::optional<std::string> none;
  // The rows fix the order of work: split at '&', then at the first '=', so "a=1=2" has the value
  // "1=2", then decode both key and value, so "li%6Dit" matches "limit". A decoded zero byte stays
  // in the value, which is why that expectation is built with an explicit length of 4.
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
  // The query is expected without its '?', and a target with a bare '?' gives the same empty query
  // as one without. Escapes are checked but left in place: decoding %26 here would turn a
  // character of a value into a separator before queryParameter splits the pairs.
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
    // Fatal on a mismatch, as the lines below dereference the result and build on a path that is
    // null for refused rows.
    ASSERT_EQ(got.has_value(), c.path != nullptr);
    if (!got) continue;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->query, c.query);
  }
}

// The first name holds a byte that cannot occur in UTF-8. The second opens a two-byte sequence
// with C3 but goes on with '(', so C3 alone is replaced and the '(' after it survives.
TEST(Documents, NamesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is cut before the "b" because a hex escape takes in as many hex digits as follow:
  // "\xffb" would be read as one escape. The expected text below is split for the same reason.
  const std::vector<PersonRow> rows = {
      {"1", "7", std::string("a\xff") + "b", "8", std::nullopt},
      {"2", "8", std::string("\xc3\x28<b>\"", 6), std::nullopt, std::nullopt},
  };
  const std::string array = roomArray(rows);
  // Parsing is a check in itself: the parser throws on invalid UTF-8 and on a quote left unescaped
  // within a name.
  const auto json = nlohmann::json::parse(array);
  EXPECT_EQ(json[0]["name"],
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(json[1]["name"], "\xef\xbf\xbd(<b>\"");
  // A missing time must be written as an explicit null. The document is const, so operator[] does
  // not add the key if it is absent.
  EXPECT_EQ(json[1]["hour"], nullptr);
}

// The items are prepared once by exitItems and then cut by exitsDocument for each limit. With five
// rows named u0 to u4, a limit of 3 must leave three exits ending in u2, and a limit of 50 leaves
// five ending in u4.
TEST(Documents, ExitsCutAtAnyLimit) {
  std::vector<PersonRow> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({std::to_string(i), std::to_string(i),
                    "u" + std::to_string(i), "1",
                    "2026-12-15 12:00:00.000000"});
  const ExitItems items = exitItems(rows);
  // The limits cover a single item, a cut in the middle, the exact length and one past the end.
  for (size_t limit : {1u, 3u, 5u, 50u}) {
    SCOPED_TRACE(limit);
    // Parsing the text again catches a cut in the wrong place, such as one that leaves a comma
    // after the last item kept.
    const auto json = nlohmann::json::parse(exitsDocument("t", items, limit));
    // Fatal on a mismatch, since back() on an empty array is undefined.
    ASSERT_EQ(json["exits"].size(), std::min<size_t>(limit, 5));
    EXPECT_EQ(json["exits"].back()["name"],
              "u" + std::to_string(std::min<size_t>(limit, 5) - 1));
  }
  // Without items the document still carries an empty array, not null or a missing key, so a
  // reader can loop over it unconditionally.
  const auto none = nlohmann::json::parse(exitsDocument("t", ExitItems{}, 50));
  EXPECT_EQ(none["exits"], nlohmann::json::array());
}

// Parsing only: nothing listens on or connects to these addresses (192.0.2.1
// is a documentation address, never routed).
TEST(Options, ListenAddressesAndWhatTheyNeed) {
  // Loopback addresses need nothing more, be they IPv4, IPv6 or IPv4 mapped into IPv6. Another
  // address is refused with a users file alone and accepted once a certificate and key come with
  // it. The mapped form of such an address is judged by the IPv4 address inside it, so mapping
  // does not pass for loopback.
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
    // Unlike the argv that main receives, this array has no null pointer after its last element,
    // so parseArguments has to go by the count.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto parsed = parseArguments(int(argv.size()), argv.data());
    // Reading args[1] relies on each row that is not empty having at least two arguments; a row
    // with a lone flag would read past the end.
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[1]);
    // The variant holds an Invocation on success and the refusal's text otherwise, so this one
    // test covers both outcomes.
    ASSERT_EQ(std::holds_alternative<Invocation>(parsed), c.ok);
    if (!c.ok) continue;
    const BoardOptions& options = std::get<Invocation>(parsed).options;
    EXPECT_EQ(options.address.to_string(), c.address);
    EXPECT_EQ(options.port, c.port);
  }
}

// Without --role the new user is a viewer. A misspelt flag, a missing value or --add-user in
// second place falls back to the usage text, whereas an unknown role gets a message of its own
// that repeats the word given.
TEST(Options, AddUserTakesARole) {
  struct Case {
    std::vector<const char*> args;
    // Holds just the start of the message; the role of a refused row is not looked at.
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
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test that does not scan the rest of the text.
      EXPECT_EQ(std::get<std::string>(parsed).rfind(c.refusal, 0), 0u)
          << std::get<std::string>(parsed);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed));
    const Invocation& invocation = std::get<Invocation>(parsed);
    EXPECT_EQ(invocation.command, Command::addUser);
    EXPECT_EQ(invocation.addUserFile, "f");
    EXPECT_EQ(invocation.addUserName, "ana");
    EXPECT_EQ(invocation.addUserRole, c.role);
  }
}

// Files as boards before roles wrote them read as they always did: every
// name a viewer.
TEST(UsersFile, RolesAndTheLinesBeforeThem) {
  // Line endings are mixed on purpose, and the last line has none. If the carriage return were
  // kept, bia's role would read as "marshal" plus a stray character and be refused as unknown.
  TempFile file(
      "# who may log in\r\n"
      "ana:$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA\n"
      "bia:$argon2id$v=19$m=65536,t=2,p=1$c2FsdB$aGFzaB:marshal\r\n"
      "caio:$argon2id$v=19$m=65536,t=2,p=1$c2FsdC$aGFzaC:viewer\n"
      "\n"
      "dora:$argon2id$v=19$m=65536,t=2,p=1$c2FsdD$aGFzaD:admin\n"
      "edu:$argon2id$v=19$m=65536,t=2,p=1$c2FsdE$aGFzaE:Marshal\n"
      ":nameless\n"
      "no colon\n"
      "José Silva:$argon2id$v=19$m=65536,t=2,p=1$c2FsdF$aGFzaF:marshal");
  std::string error;
  std::vector<std::string> skipped;
  const std::optional<Users> users = readUsers(file.path(), error, &skipped);
  ASSERT_TRUE(users) << error;
  struct Expected {
    const char* name;
    const char* hash;
    Role role;
  } expected[] = {
      {"ana", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", Role::viewer},
      {"bia", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdB$aGFzaB", Role::marshal},
      {"caio", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdC$aGFzaC", Role::viewer},
      {"José Silva", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdF$aGFzaF",
       Role::marshal},
  };
  // Together with the two skipped entries checked below, this count shows that the nameless line
  // and the line without a colon yield neither a user nor a message.
  ASSERT_EQ(users->size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    // Checked first because at() throws for a name that is missing.
    ASSERT_EQ(users->count(e.name), 1u);
    // The hash has to end before the role's colon and before any carriage return, or it would no
    // longer be the text that was stored.
    EXPECT_EQ(users->at(e.name).hash, e.hash);
    EXPECT_EQ(users->at(e.name).role, e.role);
  }
  // A role this board does not know lets that one user in as nobody,
  // and says which line.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("line 6: unknown role \"admin\""),
            std::string::npos)
      << skipped[0];
  // Roles are matched with their case, so "Marshal" is as unknown as "admin".
  EXPECT_NE(skipped[1].find("line 7: unknown role \"Marshal\""),
            std::string::npos)
      << skipped[1];

  // A file that cannot be opened gives no table at all, unlike a bad line, which costs only that
  // line. The error names the path, and the list of skipped lines may be left out of the call.
  EXPECT_FALSE(readUsers("/nonexistent/users", error));
  EXPECT_NE(error.find("/nonexistent/users"), std::string::npos);
}

// Sessions on a clock of the test's.
class SessionsTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so a repeated run in one process passes too.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  // Plays the part of the users file. The pointer goes into users_ and lasts only as long as that
  // entry; nullptr means the user no longer exists.
  const UserEntry* lookup(const std::string& name) const {
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
  }
  // This is more than a plain read: find compares the session with the user's present entry and
  // may drop it, so calling alive can change sessions.size().
  bool alive(Sessions& sessions, const std::string& token) {
    return sessions.find(token, [this](const std::string& name) {
      return lookup(name);
    }) != nullptr;
  }

  // Declared ahead of sessions_, whose clock reads it, because members are initialised in the
  // order of their declaration.
  Sessions::Clock::time_point now_{};
  // The clock returns now_ by way of the fixture, so a test lets hours pass by adding to now_ and
  // does not sleep.
  Sessions sessions_{Sessions::kLifetime, [this] { return now_; }};
  Users users_{{"ana", {"$argon2id$ana", Role::viewer}},
               {"bia", {"$argon2id$bia", Role::marshal}}};
};

// The end is inclusive: a session opened at 0:00:00 is alive at 11:59:59 and gone at exactly
// 12:00:00.
TEST_F(SessionsTest, EndAfterTwelveHoursToTheSecond) {
  EXPECT_EQ(Sessions::kLifetime, std::chrono::hours(12));
  const std::string token = sessions_.open("ana", users_["ana"]);
  // Called directly rather than through alive because the session's fields are wanted. The pointer
  // is used only before the next call that may drop the session.
  const Sessions::Session* found = sessions_.find(
      token, [this](const std::string& name) { return lookup(name); });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->user, "ana");
  EXPECT_EQ(found->entry.role, Role::viewer);
  EXPECT_EQ(found->csrf.size(), 43u);
  // Were the two equal, the session's token would be given away wherever the csrf value is sent.
  EXPECT_NE(found->csrf, token);
  now_ += std::chrono::hours(12) - std::chrono::seconds(1);
  EXPECT_TRUE(alive(sessions_, token));
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(alive(sessions_, token));
  EXPECT_EQ(sessions_.size(), 0u) << "an ended session is forgotten";
  // Reading a session does not make it last longer.
  const std::string later = sessions_.open("ana", users_["ana"]);
  // Eleven hourly reads bring the session to its last hour. If a read renewed it, it would still
  // be alive after the twelfth step below.
  for (int hour = 0; hour < 11; ++hour) {
    now_ += std::chrono::hours(1);
    EXPECT_TRUE(alive(sessions_, later));
  }
  now_ += std::chrono::hours(1);
  EXPECT_FALSE(alive(sessions_, later));
}

TEST_F(SessionsTest, TokensAreTheirOwnAndLogoutEndsOne) {
  const std::string a = sessions_.open("ana", users_["ana"]);
  const std::string b = sessions_.open("ana", users_["ana"]);
  EXPECT_NE(a, b);
  // A token must match as a whole: one character more, one less or nothing at all finds no
  // session.
  EXPECT_FALSE(alive(sessions_, a + "x"));
  EXPECT_FALSE(alive(sessions_, a.substr(1)));
  EXPECT_FALSE(alive(sessions_, ""));
  sessions_.close(a);
  EXPECT_FALSE(alive(sessions_, a));
  EXPECT_TRUE(alive(sessions_, b));
}

// A session remembers the entry it was opened with, and both find and prune compare that with what
// lookup returns now. A different hash, a different role or no entry ends it.
TEST_F(SessionsTest, AChangedLineOfTheUserEndsTheirSessions) {
  const std::string ana = sessions_.open("ana", users_["ana"]);
  // The control: bia's line stays the same through each change, so this session has to outlive
  // them.
  const std::string bia = sessions_.open("bia", users_["bia"]);
  struct Change {
    const char* what;
    std::function<void(Users&)> apply;
  } changes[] = {
      {"new password", [](Users& u) { u["ana"].hash = "$argon2id$new"; }},
      {"new role", [](Users& u) { u["ana"].role = Role::marshal; }},
      {"removed", [](Users& u) { u.erase("ana"); }},
  };
  const Users before = users_;
  // Inside the body, this->lookup is needed to reach the fixture's method, since the local
  // variable has the same name.
  const auto lookup = [this](const std::string& name) {
    return this->lookup(name);
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    users_ = before;
    // Two sessions are opened so that each path is tried alone: the first is looked up while the
    // line is changed, the second is left for prune to find.
    const std::string asked = sessions_.open("ana", users_["ana"]);
    const std::string pruned = sessions_.open("ana", users_["ana"]);
    c.apply(users_);
    // Found with the changed line, or pruned on reading the file.
    EXPECT_FALSE(alive(sessions_, asked));
    sessions_.prune(lookup);
    EXPECT_EQ(sessions_.size(), 1u) << "bia's alone";
    // Even once the line is back as it was, both are gone.
    users_ = before;
    // With the old line restored the entries match again, so a session that had only been hidden,
    // not removed, would come back to life here.
    EXPECT_FALSE(alive(sessions_, asked));
    EXPECT_FALSE(alive(sessions_, pruned));
    EXPECT_TRUE(alive(sessions_, bia));
  }
  EXPECT_FALSE(alive(sessions_, ana)) << "pruned at the first change";
}

// Two bounds are at work: kMaxPerUser for one name and kMax for the whole table. In both, opening
// a session succeeds and an older one gives way.
TEST_F(SessionsTest, BoundedWithTheOldestGoingFirst) {
  // One user's logins push out that user's oldest sessions only.
  const std::string bia = sessions_.open("bia", users_["bia"]);
  std::vector<std::string> ana;
  // Two more than a user may hold, opened a second apart so that their ages differ: entries 0 and
  // 1 must go and entry 2 becomes the oldest kept.
  for (size_t i = 0; i < Sessions::kMaxPerUser + 2; ++i) {
    now_ += std::chrono::seconds(1);
    ana.push_back(sessions_.open("ana", users_["ana"]));
  }
  // The extra one is bia's, which is older than ana's sessions yet stays because the bound counts
  // per name.
  EXPECT_EQ(sessions_.size(), Sessions::kMaxPerUser + 1);
  EXPECT_FALSE(alive(sessions_, ana[0]));
  EXPECT_FALSE(alive(sessions_, ana[1]));
  EXPECT_TRUE(alive(sessions_, ana[2]));
  EXPECT_TRUE(alive(sessions_, ana.back()));
  EXPECT_TRUE(alive(sessions_, bia));

  // Many users: the oldest session of all goes.
  std::vector<std::string> tokens;
  // Each session gets a user of its own, so the bound per user stays out of the way. The loop ends
  // because each login adds exactly one until the table is full.
  for (size_t i = 0; sessions_.size() < Sessions::kMax; ++i) {
    const std::string name = "u" + std::to_string(i);
    users_[name] = {"$argon2id$" + name, Role::viewer};
    tokens.push_back(sessions_.open(name, users_[name]));
  }
  // The table is full, so this login costs one session: bia's first, opened before the clock was
  // moved at all.
  const std::string last = sessions_.open("bia", users_["bia"]);
  EXPECT_EQ(sessions_.size(), Sessions::kMax);
  EXPECT_FALSE(alive(sessions_, bia)) << "the oldest";
  EXPECT_TRUE(alive(sessions_, last));
  EXPECT_TRUE(alive(sessions_, tokens.front()));
  // Sessions that ran out make room before any good one is pushed out.
  now_ += Sessions::kLifetime;
  // Each session was opened at or before the previous time, so adding the whole lifetime ends them
  // together. The login clears them and leaves itself alone.
  sessions_.open("ana", users_["ana"]);
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST(Options, TrustedProxiesAndShares) {
  // A repeated --trusted-proxy adds to the list in the order given, and takes a bare address: no
  // name, network or port. A share of 0 is refused on the command line because 0 in the options
  // means that none was given. The upper bound is inclusive, with 1000000 accepted and 1000001
  // refused.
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
    // The whole argument list serves as the trace, since several rows differ only in a value.
    for (const char* arg : c.args) line += std::string(" ") + arg;
    SCOPED_TRACE(line);
    const auto parsed = parseArguments(int(argv.size()), argv.data());
    ASSERT_EQ(std::holds_alternative<Invocation>(parsed), c.ok);
    if (!c.ok) continue;
    const BoardOptions& options = std::get<Invocation>(parsed).options;
    std::vector<std::string> proxies;
    for (const auto& proxy : options.trustedProxies)
      proxies.push_back(proxy.to_string());
    EXPECT_EQ(proxies, c.proxies);
    EXPECT_EQ(options.connectionsPerAddress, c.connections);
    EXPECT_EQ(options.streamsPerAddress, c.streams);
  }
}

// Only a trusted proxy's X-Forwarded-For names the client, and only when
// its first entry is an address; anything else leaves the TCP peer.
TEST(ClientAddress, FromTheFirstForwardedAddressOfATrustedProxyOnly) {
  const TrustedProxies proxies{boost::asio::ip::make_address("127.0.0.2"),
                               boost::asio::ip::make_address("::1")};
  // Only the first entry is tried. If it is empty, a name, bracketed or followed by a port, the
  // peer is used even when a good address comes later. The winning address is parsed and written
  // anew, so upper case and redundant zeros disappear from the result.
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
      // insert keeps fields of the same name side by side in order, where set would replace the
      // first line with the second and spoil the two-line row.
      headers.insert("X-Forwarded-For", line);
      trace += std::string(" | ") + line;
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(clientAddress(c.peer, headers, proxies), c.client);
  }
  // With no proxies configured the header counts for nothing, even from a peer that the table
  // above trusts.
  boost::beast::http::fields forwarded;
  forwarded.set("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(clientAddress("127.0.0.2", forwarded, {}), "127.0.0.2");
}

using Strikes = LoginStrikes;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Failures from one address: three answered at once, then later and later,
// the tenth turned away for a minute; a success forgets that address alone.
TEST(LoginStrikes, SlowDownThenLockThenForget) {
  Strikes strikes;
  // Times are passed in as arguments, so the test moves through minutes by adding to this one
  // instant.
  const auto t0 = Strikes::Clock::now();
  // From the fourth failure on, the delay is 250 ms times the failures beyond three: the fourth
  // waits 250 ms and the ninth 6 x 250 = 1500 ms.
  const long long delays[] = {0, 0, 0, 250, 500, 750, 1000, 1250, 1500};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i + 1);
    const auto penalty = strikes.failed("a", t0);
    EXPECT_FALSE(penalty.locked);
    EXPECT_EQ(penalty.delay, milliseconds(delays[i]));
    // Builds up nine failures for a second address in step with the first, which shows that they
    // are counted apart and prepares the last check of this test.
    strikes.failed("b", t0);
  }
  const auto tenth = strikes.failed("a", t0);
  EXPECT_TRUE(tenth.locked);
  EXPECT_EQ(tenth.retryAfter, seconds(60));
  // Thirty seconds remain but 31 are reported, so a client that waits as long as told returns
  // after the lock has ended and not on its edge.
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(30)), seconds(31));
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(60)), seconds(0));
  // One more failure once the lock is over locks again.
  EXPECT_TRUE(strikes.failed("a", t0 + seconds(61)).locked);
  // Failures a quarter of an hour apart start the count again.
  Strikes later;
  // Nine failures would make the next one a lock. Sixteen minutes later the count starts afresh,
  // so the two that follow are the first and second and get no delay.
  for (int i = 0; i < 9; ++i) later.failed("c", t0);
  EXPECT_FALSE(later.failed("c", t0 + std::chrono::minutes(16)).locked);
  EXPECT_EQ(later.failed("c", t0 + std::chrono::minutes(16)).delay,
            milliseconds(0));

  // "b" is one failure short of a lock; "a"'s success leaves it so.
  strikes.succeeded("a");
  EXPECT_FALSE(strikes.remembers("a"));
  // The lock renewed at 61 seconds would still be running at 62, so a zero here shows that a
  // success lifts a lock as well as clearing the count.
  EXPECT_EQ(strikes.lockedFor("a", t0 + seconds(62)), seconds(0));
  EXPECT_TRUE(strikes.failed("b", t0 + seconds(62)).locked);
}

// Full, the table forgets the address whose last failure is the oldest.
TEST(LoginStrikes, FullForgetsTheOldestFailureFirst) {
  // Room for three addresses, so the fourth distinct one has to push another out.
  Strikes strikes(3);
  const auto t0 = Strikes::Clock::now();
  strikes.failed("a", t0);
  strikes.failed("b", t0 + seconds(1));
  strikes.failed("c", t0 + seconds(2));
  strikes.failed("a", t0 + seconds(3));  // now the newest
  // The last failures now stand at 1 s for b, 2 s for c and 3 s for a, so b goes although a was
  // the first to enter.
  strikes.failed("d", t0 + seconds(4));
  EXPECT_FALSE(strikes.remembers("b"));
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(strikes.remembers(kept));
  strikes.failed("e", t0 + seconds(5));
  EXPECT_FALSE(strikes.remembers("c"));
  strikes.succeeded("d");  // a place freed: nobody else goes
  strikes.failed("f", t0 + seconds(6));
  for (const char* kept : {"a", "e", "f"}) EXPECT_TRUE(strikes.remembers(kept));
  EXPECT_EQ(strikes.size(), 3u);
  // Full again with a at 3 s, e at 5 s and f at 6 s: the repeated failure that saved a earlier is
  // now the oldest.
  strikes.failed("g", t0 + seconds(7));
  EXPECT_FALSE(strikes.remembers("a"));
  EXPECT_EQ(strikes.size(), 3u);
}

}  // namespace
