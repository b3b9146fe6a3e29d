/*
 * Holds the logged-in sessions and decides whether a cookie's token still stands for one. byKey_
 * holds the sessions under the keyed hash of their token, byAge_ their keys in order of opening,
 * and perUser_ the count for each user; insert() and erase() change all three together. Changes to
 * the set end in changed(), which rewrites the store when there is one. Users are looked up afresh
 * through the caller's Lookup, so a session ends when its user's entry is gone or differs.
 */
#include "login/sessions.h"

#include <sodium.h>

#include <vector>

#include "common/failure.h"

namespace intercom::board {


namespace {

// A keyed BLAKE2b hash of 32 bytes, the size that SessionStore expects of a record's key and line.
std::string hashOf(const std::string& text,
                   const std::array<unsigned char, 32>& key) {
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash,
                     reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), key.data(), key.size());
  return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

// The length macro counts the terminating zero that libsodium writes, which is why one character
// is cut off.
std::string base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(
                       bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                   '\0');
  sodium_bin2base64(text.data(), text.size(),
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.size() - 1);  // the terminating '\0'
  return text;
}

}  // namespace

std::string randomToken(size_t bytes) {
  std::string random(bytes, '\0');
  randombytes_buf(random.data(), random.size());
  return base64(random);
}

// With a store its key is used, so that hashes written before a restart still match. Without one a
// random key serves for the life of this object.
Sessions::Sessions(std::chrono::seconds lifetime, Now now, SessionStore* store)
    : store_(store), lifetime_(lifetime), now_(std::move(now)) {
  if (store_)
    hashKey_ = store_->key();
  else
    randombytes_buf(hashKey_.data(), hashKey_.size());
}

// The maps and the store hold this hash; the token itself is returned by open() and not kept.
Sessions::Key Sessions::keyOf(const std::string& token) const {
  return hashOf(token, hashKey_);
}

// The prefixes keep the three hashes apart: none tells another.
std::string Sessions::csrfOf(const std::string& token) const {
  return base64(hashOf("csrf\n" + token, hashKey_));
}

// Covers the role as well as the password hash, so a change to either while the board was down
// makes restore() drop the session.
std::string Sessions::lineOf(const UserEntry& entry) const {
  return hashOf(std::string("line\n") + roleName(entry.role) + "\n" +
                    entry.hash,
                hashKey_);
}

// The statements are in this order because the last one moves away the key and the session that
// the first two read.
void Sessions::insert(Key key, Session session) {
  ++perUser_[session.user];
  byAge_.emplace(session.order, key);
  byKey_.emplace(std::move(key), std::move(session));
}

void Sessions::changed() const {
  if (!store_) return;
  // The board's own clock does not survive a restart: the ends go to disk
  // as the wall clock's.
  const auto steady = now_();
  const auto wall = std::chrono::system_clock::now();
  std::vector<SessionStore::Record> records;
  records.reserve(byAge_.size());
  for (const auto& [order, key] : byAge_) {
    const Session& session = byKey_.at(key);
    // A session with 3600 s left on the steady clock is written as the wall clock's now plus 3600
    // s; restore() does the reverse.
    const auto ends = wall + std::chrono::duration_cast<
                                 std::chrono::system_clock::duration>(
                                 session.ends - steady);
    records.push_back(
        {key, lineOf(session.entry),
         std::chrono::duration_cast<std::chrono::seconds>(
             ends.time_since_epoch())
             .count(),
         session.user});
  }
  std::string error;
  // A failed save is reported and no more: the sessions in memory go on working.
  if (!store_->save(records, error))
    reportFailure("the login sessions are not kept for a restart: %s",
                  error.c_str());
}

void Sessions::restore(const Lookup& current) {
  if (!store_) return;
  const auto steady = now_();
  const auto wall = std::chrono::system_clock::now();
  bool dropped = false;
  for (SessionStore::Record& record : store_->take()) {
    const UserEntry* entry = current(record.user);
    const auto ends =
        steady + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::system_clock::time_point(
                         std::chrono::seconds(record.ends)) -
                     wall);
    // A session never lasts longer than it was given, whatever the wall
    // clock did meanwhile.
    if (!entry || lineOf(*entry) != record.line || ends <= steady ||
        ends > steady + lifetime_ || record.key.size() != 32 ||
        byKey_.count(record.key)) {
      dropped = true;
      continue;
    }
    // The CSRF token is left empty because it derives from the login token, which the store does
    // not hold; find() fills it in when the cookie arrives. The records come oldest first, so the
    // new order numbers keep their age.
    insert(record.key, Session{record.user, *entry, "", ends, ++opened_});
  }
  if (dropped) changed();
}

void Sessions::erase(const Key& key) {
  const auto found = byKey_.find(key);
  if (found != byKey_.end()) erase(found);
}

std::unordered_map<Sessions::Key, Sessions::Session>::iterator Sessions::erase(
    std::unordered_map<Key, Session>::iterator found) {
  // The order and the user are read from the session, so byKey_ gives it up last. The iterator
  // returned lets prune() go on from there.
  byAge_.erase(found->second.order);
  const auto count = perUser_.find(found->second.user);
  if (--count->second == 0) perUser_.erase(count);
  return byKey_.erase(found);
}

std::string Sessions::open(const std::string& user, const UserEntry& entry) {
  const auto now = now_();
  // Every session lives as long, so the oldest run out first.
  while (!byAge_.empty() && byKey_.at(byAge_.begin()->second).ends <= now)
    erase(Key(byAge_.begin()->second));
  // The index makes a count of 0 for a new user, which insert() then raises to 1. At the limit the
  // user's own oldest session gives way.
  if (perUser_[user] >= kMaxPerUser)
    for (const auto& [order, key] : byAge_)
      if (byKey_.at(key).user == user) {
        // A copy, because erasing removes the byAge_ element that `key` refers to; the loop must
        // also stop here, as its iterator is then invalid.
        erase(Key(key));
        break;
      }
  // At the overall limit the oldest session goes, whoever it belongs to.
  if (byKey_.size() >= kMax) erase(Key(byAge_.begin()->second));

  std::string token = randomToken();
  insert(keyOf(token), Session{user, entry, csrfOf(token), now + lifetime_,
                               ++opened_});
  changed();
  return token;
}

// The pointer is good until the session is erased, so it should not be kept past a later call that
// may end sessions.
const Sessions::Session* Sessions::find(const std::string& token,
                                        const Lookup& current) {
  const Key key = keyOf(token);
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return nullptr;
  // A session whose end is exactly now has already run out.
  if (found->second.ends <= now_() || stale(found->second, current)) {
    erase(key);
    changed();
    return nullptr;
  }
  // Sessions read back from the store come without it.
  if (found->second.csrf.empty()) found->second.csrf = csrfOf(token);
  return &found->second;
}

void Sessions::close(const std::string& token) {
  const auto found = byKey_.find(keyOf(token));
  if (found == byKey_.end()) return;
  erase(found);
  changed();
}

// Compares with the entry copied at login, so a new password hash or a new role both end the
// session.
bool Sessions::stale(const Session& session, const Lookup& current) {
  const UserEntry* now = current(session.user);
  return !now || now->hash != session.entry.hash ||
         now->role != session.entry.role;
}

void Sessions::prune(const Lookup& current) {
  const size_t before = byKey_.size();
  for (auto it = byKey_.begin(); it != byKey_.end();)
    it = stale(it->second, current) ? erase(it) : std::next(it);
  // The store is written once after all the erasing, and not at all when every session stayed.
  if (byKey_.size() != before) changed();
}

}  // namespace intercom::board
