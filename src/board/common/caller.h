// Who sent a request, once the board has let it in: the name it logged in
// with, what that name may do, and the address it came from (the client's
// own behind a trusted proxy). Every write the board records carries these.
#pragma once

#include <string>

namespace intercom::board {

enum class Role {
  viewer,   // reads the board
  marshal,  // reads, and runs roll calls
};

struct Caller {
  std::string user;
  Role role = Role::viewer;
  std::string address;
};

}  // namespace intercom::board
