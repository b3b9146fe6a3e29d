/*
 * Turns a write key into hexadecimal text and back through libsodium.
 */
#include "common/key_hex.h"

#include <sodium.h>

namespace intercom::board {

std::string hexOf(const core::WriteKey& key) {
  // One char more than the digits, for the terminating NUL that sodium_bin2hex writes.
  char text[2 * sizeof key.bytes + 1];
  sodium_bin2hex(text, sizeof text, key.bytes.data(), key.bytes.size());
  return text;
}

std::optional<core::WriteKey> keyFromHex(std::string_view text) {
  core::WriteKey key;
  size_t length = 0;
  // The size test comes first, so short or long text never reaches the decoder.
  if (text.size() != 2 * key.bytes.size() ||
      sodium_hex2bin(key.bytes.data(), key.bytes.size(), text.data(),
                     text.size(), nullptr, &length, nullptr) != 0 ||
      length != key.bytes.size())
    return std::nullopt;
  return key;
}

}  // namespace intercom::board
