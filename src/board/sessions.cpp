/*
 * Keeps the login sessions in memory, in two maps that must change together: byKey_ finds a
 * session by the keyed hash of its token, and byAge_ lists the same keys in order of opening. open
 * makes room before it adds a session, and find checks the lifetime and the user's current entry
 * at each use. The token itself goes to the caller and is not stored.
 */
#include "sessions.h"

#include <sodium.h>

#include <vector>

std::string randomToken(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
  // The encoded length counts the terminating zero: 32 random bytes need 44 places, of which 43
  // remain as text.
  std::string text(sodium_base64_ENCODED_LEN(
                       bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                   '\0');
  sodium_bin2base64(text.data(), text.size(), random.data(), random.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.size() - 1);  // the terminating '\0'
  return text;
}

Sessions::Sessions(std::chrono::seconds lifetime, Now now)
    : lifetime_(lifetime), now_(std::move(now)) {
  randombytes_buf(hashKey_.data(), hashKey_.size());
}

Sessions::Key Sessions::keyOf(const std::string& token) const {
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash,
                     reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), hashKey_.data(), hashKey_.size());
  // The length is given because a hash may hold zero bytes.
  return Key(reinterpret_cast<const char*>(hash), sizeof hash);
}

void Sessions::erase(const Key& key) {
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return;
  // The order is read from the session, so byAge_ must be cleared before the session goes.
  byAge_.erase(found->second.order);
  byKey_.erase(found);
}

std::string Sessions::open(const std::string& user, const UserEntry& entry) {
  const auto now = now_();
  // Every session lives as long, so the oldest run out first.
  while (!byAge_.empty() && byKey_.at(byAge_.begin()->second).ends <= now)
    erase(Key(byAge_.begin()->second));
  size_t mine = 0;
  const Key* oldestMine = nullptr;
  // byAge_ runs from oldest to newest, so the first match is this user's oldest session.
  for (const auto& [order, key] : byAge_)
    if (byKey_.at(key).user == user && mine++ == 0) oldestMine = &key;
  if (mine >= kMaxPerUser) erase(Key(*oldestMine));
  if (byKey_.size() >= kMax) erase(Key(byAge_.begin()->second));

  std::string token = randomToken();
  Session session{user, entry, randomToken(), now + lifetime_, ++opened_};
  const Key key = keyOf(token);
  // This comes before the next line because that one moves the session away.
  byAge_.emplace(session.order, key);
  byKey_.emplace(key, std::move(session));
  return token;
}

const Sessions::Session* Sessions::find(const std::string& token,
                                        const Lookup& current) {
  const Key key = keyOf(token);
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return nullptr;
  // A session opened at second 1000 for 3600 seconds is still found at 4599 and gone at 4600.
  if (found->second.ends <= now_() || stale(found->second, current)) {
    erase(key);
    return nullptr;
  }
  return &found->second;
}

void Sessions::close(const std::string& token) { erase(keyOf(token)); }

bool Sessions::stale(const Session& session, const Lookup& current) {
  const UserEntry* now = current(session.user);
  return !now || now->hash != session.entry.hash ||
         now->role != session.entry.role;
}

void Sessions::prune(const Lookup& current) {
  for (auto it = byKey_.begin(); it != byKey_.end();)
    if (stale(it->second, current)) {
      byAge_.erase(it->second.order);
      it = byKey_.erase(it);
    } else {
      ++it;
    }
}
