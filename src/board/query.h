// The query string of a request, as the API reads it.
#pragma once

#include <optional>
#include <string>

namespace intercom::board {

// The value of `name` in a query string ('+' and %XX decoded); nothing when
// absent.
std::optional<std::string> queryParameter(const std::string& query,
                                          const std::string& name);

// A count parameter (e.g. limit): `fallback` when absent; nothing when it is
// not a whole number from 1 to `most`.
std::optional<size_t> countParameter(const std::optional<std::string>& text,
                                     size_t fallback, size_t most);

}  // namespace intercom::board
