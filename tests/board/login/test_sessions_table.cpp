// Login sessions on a clock of the test's: their life, their tokens, a
// changed user and the bound.
#include <gtest/gtest.h>
#include <sodium.h>

#include "login/sessions.h"
#include "login/users.h"

using intercom::board::Role;
using intercom::board::Sessions;
using intercom::board::UserEntry;
using intercom::board::Users;

namespace {

// Sessions on a clock of the test's.
class SessionsTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when it has run already and -1 on failure, so a second
  // suite in the same process still passes.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  // Hands out a pointer into users_, or null for a name that is not there. Since nothing is
  // copied, a test that edits users_ changes what the next lookup shows.
  const UserEntry* lookup(const std::string& name) const {
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
  }
  // Asks with the users as they stand now, so false can mean an ended or unknown token as well as
  // a changed or removed user.
  bool alive(Sessions& sessions, const std::string& token) {
    return sessions.find(token, [this](const std::string& name) {
      return lookup(name);
    }) != nullptr;
  }

  // Declared before sessions_, whose clock reads it through `this` at each call. Adding to now_ is
  // all a test does to let time pass.
  Sessions::Clock::time_point now_{};
  Sessions sessions_{Sessions::kLifetime, [this] { return now_; }};
  // The hashes are only strings that differ from user to user; no password is checked in these
  // tests.
  Users users_{{"ana", {"$argon2id$ana", Role::viewer}},
               {"bia", {"$argon2id$bia", Role::marshal}}};
};

TEST_F(SessionsTest, EndAfterTwelveHoursToTheSecond) {
  EXPECT_EQ(Sessions::kLifetime, std::chrono::hours(12));
  const std::string token = sessions_.open("ana", users_["ana"]);
  const Sessions::Session* found = sessions_.find(
      token, [this](const std::string& name) { return lookup(name); });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->user, "ana");
  EXPECT_EQ(found->entry.role, Role::viewer);
  EXPECT_EQ(found->csrf.size(), 43u);
  EXPECT_NE(found->csrf, token);
  // The end itself is outside the life: alive at 11:59:59, gone at 12:00:00.
  now_ += std::chrono::hours(12) - std::chrono::seconds(1);
  EXPECT_TRUE(alive(sessions_, token));
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(alive(sessions_, token));
  EXPECT_EQ(sessions_.size(), 0u) << "an ended session is forgotten";
  // Reading a session does not make it last longer.
  const std::string later = sessions_.open("ana", users_["ana"]);
  // Eleven reads an hour apart, then one more hour. The last read is an hour old by then, so a
  // life counted from it would still run; counted from the login it is over.
  for (int hour = 0; hour < 11; ++hour) {
    now_ += std::chrono::hours(1);
    EXPECT_TRUE(alive(sessions_, later));
  }
  now_ += std::chrono::hours(1);
  EXPECT_FALSE(alive(sessions_, later));
}

// The clock stands still between the two logins and the user is the same, so neither can be what
// makes the tokens differ.
TEST_F(SessionsTest, TokensAreTheirOwnAndLogoutEndsOne) {
  const std::string a = sessions_.open("ana", users_["ana"]);
  const std::string b = sessions_.open("ana", users_["ana"]);
  EXPECT_NE(a, b);
  // One character more, one fewer and none at all: part of a token, or a token with something
  // added, finds nothing.
  EXPECT_FALSE(alive(sessions_, a + "x"));
  EXPECT_FALSE(alive(sessions_, a.substr(1)));
  EXPECT_FALSE(alive(sessions_, ""));
  sessions_.close(a);
  EXPECT_FALSE(alive(sessions_, a));
  EXPECT_TRUE(alive(sessions_, b));
}

TEST_F(SessionsTest, AChangedLineOfTheUserEndsTheirSessions) {
  const std::string ana = sessions_.open("ana", users_["ana"]);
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
  const auto lookup = [this](const std::string& name) {
    return this->lookup(name);
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    users_ = before;
    // Two sessions for each change: `asked` is looked up while the line is changed, `pruned` is
    // not touched until prune has run. Both ways of ending are seen apart.
    const std::string asked = sessions_.open("ana", users_["ana"]);
    const std::string pruned = sessions_.open("ana", users_["ana"]);
    c.apply(users_);
    // Found with the changed line, or pruned on reading the file.
    EXPECT_FALSE(alive(sessions_, asked));
    sessions_.prune(lookup);
    // In the first round prune faces the session opened before the loop too, and it goes with the
    // others.
    EXPECT_EQ(sessions_.size(), 1u) << "bia's alone";
    // Even once the line is back as it was, both are gone.
    users_ = before;
    EXPECT_FALSE(alive(sessions_, asked));
    EXPECT_FALSE(alive(sessions_, pruned));
    EXPECT_TRUE(alive(sessions_, bia));
  }
  EXPECT_FALSE(alive(sessions_, ana)) << "pruned at the first change";
}

TEST_F(SessionsTest, BoundedWithTheOldestGoingFirst) {
  // One user's logins push out that user's oldest sessions only.
  const std::string bia = sessions_.open("bia", users_["bia"]);
  std::vector<std::string> ana;
  // Two logins past the limit push out ana[0] and ana[1]. The clock moves each time so that their
  // ages differ. The session of "bia" is older than all of these and stays, because this limit
  // looks at one user.
  for (size_t i = 0; i < Sessions::kMaxPerUser + 2; ++i) {
    now_ += std::chrono::seconds(1);
    ana.push_back(sessions_.open("ana", users_["ana"]));
  }
  EXPECT_EQ(sessions_.size(), Sessions::kMaxPerUser + 1);
  EXPECT_FALSE(alive(sessions_, ana[0]));
  EXPECT_FALSE(alive(sessions_, ana[1]));
  EXPECT_TRUE(alive(sessions_, ana[2]));
  EXPECT_TRUE(alive(sessions_, ana.back()));
  EXPECT_TRUE(alive(sessions_, bia));

  // Many users: the oldest session of all goes.
  std::vector<std::string> tokens;
  // Each login is a new name with a single session, so the limit per user plays no part and the
  // table fills to exactly kMax.
  for (size_t i = 0; sessions_.size() < Sessions::kMax; ++i) {
    const std::string name = "u" + std::to_string(i);
    users_[name] = {"$argon2id$" + name, Role::viewer};
    tokens.push_back(sessions_.open(name, users_[name]));
  }
  // One login beyond kMax. The oldest session is now the first one of "bia", opened before the
  // clock first moved, and it goes though its user is the one logging in.
  const std::string last = sessions_.open("bia", users_["bia"]);
  EXPECT_EQ(sessions_.size(), Sessions::kMax);
  EXPECT_FALSE(alive(sessions_, bia)) << "the oldest";
  EXPECT_TRUE(alive(sessions_, last));
  EXPECT_TRUE(alive(sessions_, tokens.front()));
  // Sessions that ran out make room before any good one is pushed out.
  now_ += Sessions::kLifetime;
  // A whole life later each earlier session has ended, so the full table drops them all and holds
  // just this new one.
  sessions_.open("ana", users_["ana"]);
  EXPECT_EQ(sessions_.size(), 1u);
}

}  // namespace
