/*
 * Looks up one parameter in a request's query string and turns count parameters into checked
 * numbers.
 */
#include "query.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace intercom::board {

namespace {

// A '%' without two hex digits after it stays as it is: "a%20b+c" gives "a b c", "100%" is
// unchanged.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += char(
          std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The last of several equal names wins, so "a=1&a=2" gives "2" for a. A name without '=' gives an
// empty string, which differs from an absent one.
std::optional<std::string> queryParameter(const std::string& query,
                                          const std::string& name) {
  std::optional<std::string> value;
  size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t equals = pair.find('=');
    if (percentDecoded(pair.substr(0, equals)) == name)
      value = equals == std::string::npos
                  ? std::string()
                  : percentDecoded(pair.substr(equals + 1));
    at = end + 1;
  }
  return value;
}

std::optional<size_t> countParameter(const std::optional<std::string>& text,
                                     size_t fallback, size_t most) {
  if (!text) return fallback;
  // Four digits at most keep strtoul from overflowing, and the digit check refuses the signs and
  // spaces it would accept. "0010" passes as 10, "00010" does not.
  if (text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const size_t count = std::strtoul(text->c_str(), nullptr, 10);
  if (count < 1 || count > most) return std::nullopt;
  return count;
}

}  // namespace intercom::board
