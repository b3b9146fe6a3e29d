// A write's key as the journal and the database's HEX() spell it: 32
// hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "write_key.h"

namespace intercom::board {

std::string hexOf(const core::WriteKey& key);
// Nothing unless `text` is exactly 32 hexadecimal digits.
std::optional<core::WriteKey> keyFromHex(std::string_view text);

}  // namespace intercom::board
