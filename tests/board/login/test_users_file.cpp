// The users file as the board reads it.
#include <gtest/gtest.h>
#include <fstream>

#include "login/users.h"
#include "support.h"

using intercom::board::readUsers;
using intercom::board::Role;
using intercom::board::Users;

namespace {

// Files as boards before roles wrote them read as they always did: every
// name a viewer.
TEST(UsersFile, RolesAndTheLinesBeforeThem) {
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
  ASSERT_EQ(users->size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(users->count(e.name), 1u);
    EXPECT_EQ(users->at(e.name).hash, e.hash);
    EXPECT_EQ(users->at(e.name).role, e.role);
  }
  // A role this board does not know lets that one user in as nobody,
  // and says which line.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("line 6: unknown role \"admin\""),
            std::string::npos)
      << skipped[0];
  EXPECT_NE(skipped[1].find("line 7: unknown role \"Marshal\""),
            std::string::npos)
      << skipped[1];

  EXPECT_FALSE(readUsers("/nonexistent/users", error));
  EXPECT_NE(error.find("/nonexistent/users"), std::string::npos);
}

}  // namespace
