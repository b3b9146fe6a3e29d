// Logins against the users file: HTTP Basic on each request, or a name and
// password once at the login form. Argon2id takes a tenth of a second and
// 64 MiB per check, so a check runs on a small pool off the I/O thread, and
// a name and password that passed recently are remembered, by a keyed hash
// of them (never the password), until the users file changes.
// Addresses that keep failing are slowed down, then turned away for a while.
// The checks wait for the pool in turn by address (check_queue.h); a
// request with a session's cookie never comes here (login_routes.h).
// Everything but the checks themselves runs on the I/O thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "login/check_queue.h"
#include "login/login_strikes.h"
#include "login/users.h"

namespace intercom::board {

class SessionStore;

enum class Verdict {
  allowed,
  missing,    // no credentials: 401, not counted as a failure
  denied,     // wrong credentials: 401
  throttled,  // too many failures from this address: 429
  busy,       // too many checks waiting: 503
};

struct AuthResult {
  Verdict verdict = Verdict::allowed;
  // Who got in, and the users file's line they got in with: what a login
  // session is bound to, so that a changed password or role ends it.
  std::string user;
  UserEntry entry;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::chrono::seconds retryAfter{0};
};

class Authenticator {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(AuthResult)>;
  // The threads of the pool `checks`: no more checks than that are handed
  // to it at once, the others wait in the queue here.
  static constexpr size_t kCheckThreads = 2;

  Authenticator(std::string usersFile, boost::asio::any_io_executor io,
                boost::asio::thread_pool& checks,
                size_t threads = kCheckThreads);

  // Reads the users file; false with `error` when it cannot be read.
  bool load(std::string& error);
  // Reads the users file again when it changed, forgetting every login.
  void refresh();

  // Decides on one request's Authorization header (empty when absent) from
  // `address`; `done` runs on the I/O thread, maybe before check returns.
  void check(const std::string& authorization, const std::string& address,
             Done done);
  // The same for a name and password typed into the login form: the same
  // checks, the same count of failures per address.
  void login(const std::string& name, std::string password,
             const std::string& address, Done done);

  // The users file's line of `name` as it reads now; null when gone.
  const UserEntry* entry(const std::string& name) const;
  // Runs on the I/O thread after every reading of the users file, the
  // failed ones included.
  void onReload(std::function<void()> reloaded) {
    reloaded_ = std::move(reloaded);
  }
  // Where the login sessions are kept across a restart (the state folder);
  // null, as without one: in memory only. Set before the board serves.
  void keepSessionsIn(SessionStore* store) { sessionStore_ = store; }
  SessionStore* sessionStore() const { return sessionStore_; }

 private:
  using Key = std::string;  // keyed hash of a name and password
  Key keyOf(const std::string& name, const std::string& password) const;
  void verify(const std::string& name, std::string password,
              const std::string& address, Done done);
  // `user`: the name when the users file knows it, else "".
  void finish(const std::string& address, const std::string& user, bool ok,
              const Done& done);
  bool locked(const std::string& address, AuthResult& result);
  void verified(const Key& key, const Key& waitingKey, bool ok,
                unsigned generation);
  // Answers busy to every request waiting on the check of `waitingKey`.
  void drop(const Key& waitingKey);
  // Hands the pool as many waiting checks as it has free threads.
  void pump();

  std::string usersFile_;
  std::function<void()> reloaded_;
  SessionStore* sessionStore_ = nullptr;
  boost::asio::any_io_executor io_;
  boost::asio::thread_pool& checks_;
  size_t threads_;
  size_t running_ = 0;  // checks handed to the pool
  Users users_;
  struct stat seen_ {};
  unsigned generation_ = 0;  // one more at every reading of the file
  std::string dummyHash_;  // checked for unknown names, which then take as long
  std::array<unsigned char, 32> hashKey_{};

  std::unordered_map<Key, Clock::time_point> passed_;  // until when
  // Checks waiting or under way, by key and the file's reading they check
  // against: the address that asked first, whose guess it counts as, and
  // every request that waits for the answer.
  struct Pending {
    std::string address;
    std::vector<std::function<void(std::optional<bool>)>> waiting;
  };
  std::unordered_map<Key, Pending> pending_;
  CheckQueue queue_;
  LoginStrikes strikes_;
};

}  // namespace intercom::board
