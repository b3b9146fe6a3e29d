// Login sessions: what the login form hands out, as a cookie, instead of a
// password on every request. They live on the I/O thread, with the board.
// A session ends at logout, at the end of its lifetime, and as soon as the
// users file no longer has the line its user logged in with (removed, or a
// new password or role): the old password must not outlive the file.
// Bounded in number; the oldest go first. With a store, every change is on
// disk before it is answered, and a board started again on the same store
// has them all back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "login/session_store.h"
#include "login/users.h"

namespace intercom::board {

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // The users file's line of a name as it reads now; null when gone.
  using Lookup = std::function<const UserEntry*(const std::string& name)>;

  static constexpr std::chrono::seconds kLifetime = std::chrono::hours(12);
  static constexpr size_t kMax = 4096;
  // One user logging in again and again pushes out their own sessions only.
  static constexpr size_t kMaxPerUser = 32;

  // `store`: where the sessions are kept, and the key of their hashes;
  // none: in memory only, with a key of this run's.
  explicit Sessions(std::chrono::seconds lifetime = kLifetime,
                    Now now = Clock::now, SessionStore* store = nullptr);

  struct Session {
    std::string user;
    UserEntry entry;   // the line the user logged in with
    std::string csrf;  // what each write of the session must carry, drawn
                       // from the token: kept nowhere but in memory
    Clock::time_point ends;
    std::uint64_t order = 0;
  };

  // A new session; returns its token, the cookie's value.
  std::string open(const std::string& user, const UserEntry& entry);
  // The session of `token`, if it is still good; a session that ran out or
  // whose user's line changed is ended here.
  const Session* find(const std::string& token, const Lookup& current);
  void close(const std::string& token);
  // Ends every session whose user's line is no longer the one it logged in
  // with; for each new reading of the users file.
  void prune(const Lookup& current);
  // The store's sessions whose user's line is still the one they logged in
  // with and whose end has not come; once, before any other call.
  void restore(const Lookup& current);

  size_t size() const { return byKey_.size(); }
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  using Key = std::string;  // keyed hash of the token: tokens are not kept
  Key keyOf(const std::string& token) const;
  void erase(const Key& key);
  std::unordered_map<Key, Session>::iterator erase(
      std::unordered_map<Key, Session>::iterator found);
  static bool stale(const Session& session, const Lookup& current);
  // A keyed hash of a users line: what the store keeps of it.
  std::string lineOf(const UserEntry& entry) const;
  std::string csrfOf(const std::string& token) const;
  void insert(Key key, Session session);
  // Hands the store every session; a failure is a line on standard error,
  // the sessions still good in memory.
  void changed() const;

  SessionStore* store_;

  std::chrono::seconds lifetime_;
  Now now_;
  std::array<unsigned char, 32> hashKey_{};
  std::unordered_map<Key, Session> byKey_;
  std::map<std::uint64_t, Key> byAge_;  // oldest first
  std::unordered_map<std::string, size_t> perUser_;
  std::uint64_t opened_ = 0;
};

// `bytes` random bytes as URL-safe base64 without padding.
std::string randomToken(size_t bytes = 32);

}  // namespace intercom::board
