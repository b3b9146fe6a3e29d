// Login sessions kept in the state folder, so that a board restarted on it
// keeps every marshal logged in. Only what the board already keeps in
// memory goes there: each session's token as a keyed hash, a keyed hash of
// the users file's line it logged in with (never the line itself), its user
// and when it ends. The key of those hashes is a file of its own beside
// them: without it a stored hash matches no cookie.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace intercom::board {

class SessionStore {
 public:
  using HashKey = std::array<unsigned char, 32>;
  struct Record {
    std::string key;   // the token's keyed hash, 32 bytes
    std::string line;  // the users line's keyed hash, 32 bytes
    std::int64_t ends = 0;  // Unix time, in seconds
    std::string user;
  };

  // DIR/login.key (32 random bytes, made with mode 0600 when missing) and
  // the sessions of DIR/login.sessions. Nothing, with `error`, when the key
  // cannot be read or made; a sessions file that cannot be read is
  // `warning`, and none are kept from it.
  static std::optional<SessionStore> open(const std::string& dir,
                                          std::string& error,
                                          std::string& warning);

  const HashKey& key() const { return key_; }
  // What the file held at open, oldest first; once.
  std::vector<Record> take() { return std::move(loaded_); }
  // Writes `records` in place of what the file held: all or nothing, synced
  // before it returns.
  bool save(const std::vector<Record>& records, std::string& error) const;

 private:
  std::string path_;
  HashKey key_{};
  std::vector<Record> loaded_;
};

}  // namespace intercom::board
