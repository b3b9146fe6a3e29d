// The users file: one "name:hash" per line for a viewer, "name:hash:marshal"
// for a marshal (and "name:hash:viewer", the same as the first), the hash an
// Argon2id string of libsodium's crypto_pwhash_str, which holds no ':'.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/caller.h"

namespace intercom::board {

struct UserEntry {
  std::string hash;
  Role role = Role::viewer;
};
using Users = std::map<std::string, UserEntry>;  // by name

// The users in `path`; nothing when it cannot be read. Blank lines and lines
// starting with '#' are skipped; so is a line with a role this board does not
// know, which gets a line in `skipped` rather than letting nobody in.
std::optional<Users> readUsers(const std::string& path, std::string& error,
                               std::vector<std::string>* skipped = nullptr);

// "viewer" or "marshal"; nothing for another word.
std::optional<Role> roleNamed(const std::string& name);
const char* roleName(Role role);

// A name a viewer can type and the file can hold: not empty, no ':' and no
// control character.
bool validUserName(const std::string& name);

// --add-user: asks for the password (twice, without echo, on a terminal;
// one line of standard input otherwise), hashes it, and writes `path` anew
// with NAME added or replaced, with `role`: a temporary file in the same
// folder, mode 0600, synced, then renamed over the old one. A symbolic link
// as `path` stays a link: the file it leads to is the one replaced so. A
// `path` that is there but cannot be read as a file (no permission, a
// folder, a link that leads nowhere) is left as it is, with status 2. A
// viewer's line stays "name:hash", as every board before roles wrote it.
// Returns the exit status; problems are one line on standard error.
int addUser(const std::string& path, const std::string& name, Role role);

// Replaces `path` with `text` so that a reader sees the old file or the new
// one, never a part, even after a power cut: a temporary file beside it,
// mode 0600, synced, renamed over it, and the folder synced.
bool replaceFile(const std::string& path, const std::string& text,
                 std::string& error);

}  // namespace intercom::board
