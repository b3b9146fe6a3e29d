// The query string of a request, and a form's body, as the API reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace intercom::board {

// A request's target split at '?', both parts as sent (not decoded).
struct Target {
  std::string path;
  std::string query;
};

// Nothing when the target is not a path with an optional query (RFC 9112's
// origin-form), e.g. one with a bad %-escape or a raw space.
std::optional<Target> splitTarget(std::string_view target);

// The value of the last `name` in a query string or a form body ('+' and
// %XX decoded; a key without '=' has the empty value); nothing when absent
// or when the text is not a valid query.
std::optional<std::string> queryParameter(std::string_view query,
                                          std::string_view name);

// A count parameter (e.g. limit): `fallback` when absent; nothing when it is
// not a whole number from 1 to `most`.
std::optional<size_t> countParameter(const std::optional<std::string>& text,
                                     size_t fallback, size_t most);

}  // namespace intercom::board
