// One column of a row as the client library hands it over.
#pragma once

#include <optional>
#include <string>

namespace intercom::board {

using Field = std::optional<std::string>;  // NULL is nullopt

}  // namespace intercom::board
