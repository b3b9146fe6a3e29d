// The viewers' file: one "name:hash" per line, the hash an Argon2id string
// of libsodium's crypto_pwhash_str; "name:hash:marshal" for a marshal.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "caller.h"

struct UserEntry {
  std::string hash;
  Role role = Role::viewer;
};
using Users = std::map<std::string, UserEntry>;  // by name

// The viewers in `path`; nothing when it cannot be read. Blank lines and
// lines starting with '#' are skipped.
std::optional<Users> readUsers(const std::string& path, std::string& error);

// A name a viewer can type and the file can hold: not empty, no ':' and no
// control character.
bool validUserName(const std::string& name);

// --add-user: asks for the password (twice, without echo, on a terminal;
// one line of standard input otherwise), hashes it, and writes `path` anew
// with NAME added or replaced: a temporary file in the same folder, mode
// 0600, synced, then renamed over the old one. Returns the exit status;
// problems are one line on standard error.
int addUser(const std::string& path, const std::string& name);
