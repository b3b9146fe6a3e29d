#include "login/sessions.h"

#include <sodium.h>

#include <vector>

namespace intercom::board {

std::string randomToken(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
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
  return Key(reinterpret_cast<const char*>(hash), sizeof hash);
}

void Sessions::erase(const Key& key) {
  const auto found = byKey_.find(key);
  if (found != byKey_.end()) erase(found);
}

std::unordered_map<Sessions::Key, Sessions::Session>::iterator Sessions::erase(
    std::unordered_map<Key, Session>::iterator found) {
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
  if (perUser_[user] >= kMaxPerUser)
    for (const auto& [order, key] : byAge_)
      if (byKey_.at(key).user == user) {
        erase(Key(key));
        break;
      }
  if (byKey_.size() >= kMax) erase(Key(byAge_.begin()->second));

  std::string token = randomToken();
  Session session{user, entry, randomToken(), now + lifetime_, ++opened_};
  const Key key = keyOf(token);
  byAge_.emplace(session.order, key);
  byKey_.emplace(key, std::move(session));
  ++perUser_[user];
  return token;
}

const Sessions::Session* Sessions::find(const std::string& token,
                                        const Lookup& current) {
  const Key key = keyOf(token);
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return nullptr;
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
    it = stale(it->second, current) ? erase(it) : std::next(it);
}

}  // namespace intercom::board
