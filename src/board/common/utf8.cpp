/*
 * Checks and repairs UTF-8 by stepping through the bytes with one strict decoder. Its length of 0
 * marks a bad sequence: validText refuses the text there, while asUtf8 puts in a replacement and
 * goes on.
 */
#include "common/utf8.h"

#include <utility>

namespace intercom::board {

namespace {

// The code point at `at` and its length in bytes; length 0 when the bytes
// there are not UTF-8.
std::pair<char32_t, size_t> decode(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t point;
  // 0xc0 and 0xc1 could only begin overlong forms, so the range starts at 0xc2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return {0, 0};
  }
  // Tested before the loop, which would otherwise read past the end of a cut-off sequence.
  if (at + length > text.size()) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {0, 0};
    // Six bits per continuation byte: c3 a9 gives 3, then 3 * 64 + 0x29 = 0xe9.
    point = (point << 6) | (byte(at + i) & 0x3f);
  }
  const bool overlong =
      (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  if (overlong || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
    return {0, 0};
  return {point, length};
}

}  // namespace

bool validText(std::string_view text, size_t min, size_t max) {
  size_t characters = 0;
  for (size_t at = 0; at < text.size();) {
    const auto [point, length] = decode(text, at);
    if (length == 0) return false;
    if (point < 0x20 || (point >= 0x7f && point <= 0x9f)) return false;
    at += length;
    if (++characters > max) return false;
  }
  return characters >= min;
}

std::string asUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = decode(bytes, at).second;
    if (length == 0) {
      text += "\xef\xbf\xbd";
      // One byte only, so c3 41 becomes U+FFFD and then a kept 'A'.
      ++at;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

}  // namespace intercom::board
