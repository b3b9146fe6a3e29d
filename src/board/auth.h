// Viewers' logins: HTTP Basic against the users file. Argon2id takes a
// tenth of a second and 64 MiB per check, so a check runs on a small pool
// off the I/O thread, and a header that passed recently is remembered, by a
// keyed hash of it (never the password), until the users file changes.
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

#include "login_strikes.h"
#include "users.h"

enum class Verdict {
  allowed,
  missing,    // no credentials: 401, not counted as a failure
  denied,     // wrong credentials: 401
  throttled,  // too many failures from this address: 429
  busy,       // too many checks waiting: 503
};

struct AuthResult {
  Verdict verdict = Verdict::allowed;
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

 private:
  using Key = std::string;  // keyed hash of the header value
  Key keyOf(const std::string& header) const;
  void finish(const std::string& address, bool ok, const Done& done);
  bool locked(const std::string& address, AuthResult& result);
  void verified(const Key& key, bool ok, unsigned generation);

  std::string usersFile_;
  boost::asio::any_io_executor io_;
  boost::asio::thread_pool& checks_;
  Users users_;
  struct stat seen_ {};
  unsigned generation_ = 0;  // one more at every reading of the file
  std::string dummyHash_;  // checked for unknown names, which then take as long
  std::array<unsigned char, 32> hashKey_{};

  std::unordered_map<Key, Clock::time_point> passed_;  // until when
  std::unordered_map<Key, std::vector<std::function<void(bool)>>> pending_;
  LoginStrikes strikes_;
};
