// Text from people and from the database as the board keeps it: UTF-8,
// whatever bytes came in.
#pragma once

#include <string>
#include <string_view>

namespace intercom::board {

// UTF-8 without control characters (C0, DEL, C1), `min` to `max` characters
// (code points). Overlong forms and surrogates are not UTF-8.
bool validText(std::string_view text, size_t min, size_t max);
// Bytes that are not UTF-8 replaced by U+FFFD, the rest kept.
std::string asUtf8(std::string_view bytes);

}  // namespace intercom::board
