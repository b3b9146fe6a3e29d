#include "login/auth.h"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "common/failure.h"

namespace intercom::board {

namespace {
constexpr size_t kMaxRemembered = 1024;
constexpr auto kRemembered = std::chrono::minutes(5);
// Checks waiting for a thread, in all and per address: with 0.1 s a
// check on two threads, an address that has its share waits 0.2 s for it.
constexpr size_t kMaxWaiting = 64;
constexpr size_t kWaitingPerAddress = 4;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// "Basic dXNlcjpwYXNz" as name and password.
// A password, wiped from memory when it goes.
struct Secret {
  explicit Secret(std::string password) : text(std::move(password)) {}
  ~Secret() { sodium_memzero(text.data(), text.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string text;
};

bool decodeBasic(const std::string& header, std::string& name,
                 std::string& password) {
  if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0)
    return false;
  const size_t start =
      std::min(header.find_first_not_of(' ', 6), header.size());
  const std::string encoded = header.substr(start);
  std::string decoded(encoded.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()),
                        decoded.size(), encoded.data(), encoded.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  decoded.resize(length);
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  name = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}
}  // namespace

Authenticator::Authenticator(std::string usersFile,
                             boost::asio::any_io_executor io,
                             boost::asio::thread_pool& checks,
                             size_t threads)
    : usersFile_(std::move(usersFile)),
      io_(std::move(io)),
      checks_(checks),
      threads_(std::max<size_t>(threads, 1)),
      queue_(kMaxWaiting, kWaitingPerAddress) {
  randombytes_buf(hashKey_.data(), hashKey_.size());
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, reinterpret_cast<char*>(random), sizeof random,
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0)
    dummyHash_ = hash;
}

bool Authenticator::load(std::string& error) {
  struct stat now {};
  stat(usersFile_.c_str(), &now);
  std::vector<std::string> skipped;
  std::optional<Users> users = readUsers(usersFile_, error, &skipped);
  if (!users) return false;
  for (const std::string& line : skipped)
    reportFailure("%s", line.c_str());
  users_ = std::move(*users);
  seen_ = now;
  passed_.clear();
  ++generation_;
  if (reloaded_) reloaded_();
  return true;
}

void Authenticator::refresh() {
  struct stat now {};
  if (stat(usersFile_.c_str(), &now) != 0) now = {};
  if (sameFile(now, seen_)) return;
  std::string error;
  if (!load(error)) {
    // A users file that went away lets nobody in, rather than everybody.
    reportFailure("%s; nobody can log in", error.c_str());
    users_.clear();
    passed_.clear();
    ++generation_;
    seen_ = now;
    if (reloaded_) reloaded_();
  }
}

Authenticator::Key Authenticator::keyOf(const std::string& name,
                                        const std::string& password) const {
  unsigned char hash[32];
  crypto_generichash_state state;
  crypto_generichash_init(&state, hashKey_.data(), hashKey_.size(),
                          sizeof hash);
  // Each part after its length, so that no two pairs make the same bytes.
  for (const std::string* part : {&name, &password}) {
    const std::uint64_t size = part->size();
    crypto_generichash_update(
        &state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    crypto_generichash_update(
        &state, reinterpret_cast<const unsigned char*>(part->data()),
        part->size());
  }
  crypto_generichash_final(&state, hash, sizeof hash);
  return Key(reinterpret_cast<const char*>(hash), sizeof hash);
}

bool Authenticator::locked(const std::string& address, AuthResult& result) {
  const auto wait = strikes_.lockedFor(address, Clock::now());
  if (wait.count() == 0) return false;
  result.verdict = Verdict::throttled;
  result.retryAfter = wait;
  return true;
}

void Authenticator::finish(const std::string& address,
                           const std::string& user, bool ok,
                           const Done& done) {
  AuthResult result;
  // The address got locked while this check ran (by the others sent
  // with it): even the right password is refused, as it would have been
  // had it come after them.
  if (ok && locked(address, result)) return done(result);
  if (ok) {
    strikes_.succeeded(address, user);
    done(result);
    return;
  }
  const LoginStrikes::Penalty penalty =
      strikes_.failed(address, user, Clock::now());
  result.verdict = penalty.locked ? Verdict::throttled : Verdict::denied;
  result.delay = penalty.delay;
  result.retryAfter = penalty.retryAfter;
  done(result);
}

void Authenticator::check(const std::string& authorization,
                          const std::string& address, Done done) {
  AuthResult result;
  if (locked(address, result)) return done(result);
  if (authorization.empty()) {
    result.verdict = Verdict::missing;
    return done(result);
  }
  std::string name, password;
  if (!decodeBasic(authorization, name, password))
    return finish(address, "", false, done);
  verify(name, std::move(password), address, std::move(done));
}

void Authenticator::login(const std::string& name, std::string password,
                          const std::string& address, Done done) {
  AuthResult result;
  if (locked(address, result)) return done(result);
  if (!validUserName(name)) return finish(address, "", false, done);
  verify(name, std::move(password), address, std::move(done));
}

const UserEntry* Authenticator::entry(const std::string& name) const {
  const auto found = users_.find(name);
  return found == users_.end() ? nullptr : &found->second;
}

void Authenticator::verify(const std::string& name, std::string password,
                           const std::string& address, Done done) {
  const auto user = users_.find(name);
  const bool known = user != users_.end();
  const std::string counted = known ? name : "";
  // Who this is, as the file says now: a check that passes passed against
  // this line, even if the file changes before the answer.
  done = [done = std::move(done), name,
          entry = known ? user->second : UserEntry{}](AuthResult result) {
    if (result.verdict == Verdict::allowed) {
      result.user = name;
      result.entry = entry;
    }
    done(std::move(result));
  };
  const Key key = keyOf(name, password);
  // Wiped when the last copy goes, whether a check ran or not.
  const auto secret = std::make_shared<Secret>(std::move(password));
  const auto now = Clock::now();
  if (const auto found = passed_.find(key);
      found != passed_.end() && found->second > now)
    return finish(address, counted, true, done);

  // One check per key and reading of the file: a request that comes after
  // the file changed does not take the answer of the old line.
  const Key waitingKey = key + std::to_string(generation_);
  // Called with the check's answer, or with nothing when it never ran.
  auto callback = [this, address, counted, done](std::optional<bool> ok) {
    if (ok) return finish(address, counted, *ok, done);
    AuthResult result;
    result.verdict = Verdict::busy;
    result.retryAfter = std::chrono::seconds(1);
    done(result);
  };
  if (const auto waiting = pending_.find(waitingKey);
      waiting != pending_.end()) {
    waiting->second.waiting.push_back(std::move(callback));
    return;
  }
  // A new guess counts against the address from now on, until it ends.
  if (!strikes_.begin(address, now)) {
    AuthResult result;
    result.verdict = Verdict::throttled;
    result.retryAfter =
        std::max(strikes_.lockedFor(address, now), std::chrono::seconds(1));
    return done(result);
  }
  std::string hash = known ? user->second.hash : dummyHash_;
  auto run = [this, key, waitingKey, known, hash = std::move(hash), secret,
              generation = generation_] {
    boost::asio::post(
        checks_, [this, key, waitingKey, known, hash, secret, generation] {
          const std::string& password = secret->text;
          const bool ok = crypto_pwhash_str_verify(hash.c_str(),
                                                   password.data(),
                                                   password.size()) == 0 &&
                          known;
          boost::asio::post(io_, [this, key, waitingKey, ok, generation] {
            verified(key, waitingKey, ok, generation);
          });
        });
  };
  pending_[waitingKey] = Pending{address, {std::move(callback)}};
  if (running_ < threads_) {
    ++running_;
    return run();
  }
  std::optional<CheckQueue::Job> displaced;
  if (!queue_.push({address, std::move(run),
                    [this, waitingKey] { drop(waitingKey); }},
                   displaced)) {
    drop(waitingKey);
    return;
  }
  if (displaced) displaced->dropped();
}

void Authenticator::drop(const Key& waitingKey) {
  const auto waiting = pending_.find(waitingKey);
  if (waiting == pending_.end()) return;
  Pending dropped = std::move(waiting->second);
  pending_.erase(waiting);
  strikes_.end(dropped.address);
  for (auto& callback : dropped.waiting) callback(std::nullopt);
}

void Authenticator::pump() {
  while (running_ < threads_) {
    std::optional<CheckQueue::Job> job = queue_.next();
    if (!job) return;
    ++running_;
    job->run();
  }
}

void Authenticator::verified(const Key& key, const Key& waitingKey, bool ok,
                             unsigned generation) {
  --running_;
  pump();
  auto waiting = pending_.find(waitingKey);
  if (waiting == pending_.end()) return;
  Pending done = std::move(waiting->second);
  pending_.erase(waiting);
  strikes_.end(done.address);
  // Checked against a users file that has changed since: the answer stands,
  // but it is not remembered.
  if (ok && generation == generation_) {
    if (passed_.size() >= kMaxRemembered) passed_.clear();
    passed_[key] = Clock::now() + kRemembered;
  }
  for (auto& callback : done.waiting) callback(ok);
}

}  // namespace intercom::board
