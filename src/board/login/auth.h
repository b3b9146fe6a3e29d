// Logins against the users file: HTTP Basic on each request, or a name and
// password once at the login form. Argon2id takes a tenth of a second and
// 64 MiB per check, so a check runs on a small pool off the I/O thread, and
// a name and password that passed recently are remembered, by a keyed hash
// of them (never the password), until the users file changes.
// Addresses that keep failing are slowed down, then turned away for a while.
// Everything but the checks themselves runs on the I/O thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "login/login_strikes.h"
#include "login/users.h"

namespace intercom::board {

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

  Authenticator(std::string usersFile, boost::asio::any_io_executor io,
                boost::asio::thread_pool& checks);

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

 private:
  using Key = std::string;  // keyed hash of a name and password
  Key keyOf(const std::string& name, const std::string& password) const;
  void verify(const std::string& name, std::string password,
              const std::string& address, Done done);
  void finish(const std::string& address, bool ok, const Done& done);
  bool locked(const std::string& address, AuthResult& result);
  void verified(const Key& key, const Key& waitingKey, bool ok,
                unsigned generation);

  std::string usersFile_;
  std::function<void()> reloaded_;
  boost::asio::any_io_executor io_;
  boost::asio::thread_pool& checks_;
  Users users_;
  struct stat seen_ {};
  unsigned generation_ = 0;  // one more at every reading of the file
  std::string dummyHash_;  // checked for unknown names, which then take as long
  std::array<unsigned char, 32> hashKey_{};

  std::unordered_map<Key, Clock::time_point> passed_;  // until when
  // Checks under way, by key and the file's reading they check against.
  std::unordered_map<Key, std::vector<std::function<void(bool)>>> pending_;
  LoginStrikes strikes_;
};

}  // namespace intercom::board
