// JSON as the board writes it, in every document, line and answer: compact,
// and a byte that is not UTF-8 replaced rather than thrown over.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace intercom::board {

template <class Json>
std::string jsonText(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// null for nothing: orNull(x) for nlohmann::json, orNull<Ordered>(x) else.
template <class Json = nlohmann::json, class T>
Json orNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace intercom::board
