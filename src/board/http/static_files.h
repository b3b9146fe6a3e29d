// The page's files, embedded at build time from src/board/www/.
#pragma once

#include <cstddef>
#include <string_view>

namespace intercom::board {

struct StaticFile {
  std::string_view name;  // top-level file name, e.g. "board.js"
  std::string_view bytes;
};

// The file of that name, or null.
const StaticFile* findStaticFile(std::string_view name);

// Every file, for a range-for.
struct StaticFiles {
  const StaticFile* first;
  const StaticFile* last;
  const StaticFile* begin() const { return first; }
  const StaticFile* end() const { return last; }
};
StaticFiles staticFiles();

// The Content-Type for a file name, by its extension.
const char* contentTypeFor(std::string_view name);

}  // namespace intercom::board
