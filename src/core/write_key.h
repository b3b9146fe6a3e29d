// A key of a write's own, chosen once before its first try and sent with
// every try, so that a write sent again on a fresh connection (on whichever
// node a proxy now gives) can only be stored once: a unique index on the key
// refuses the second copy, and that refusal tells that the first was stored.
#pragma once

#include <array>
#include <string>

namespace intercom::core {

struct WriteKey {
  std::array<unsigned char, 16> bytes{};
};

// 128 random bits from the kernel (getrandom).
WriteKey newWriteKey();

// The key as an SQL literal, X'...': hexadecimal digits of the console's own
// bytes, so it goes into a statement's text as safely as an integer does.
std::string sqlLiteral(const WriteKey& key);

}  // namespace intercom::core
