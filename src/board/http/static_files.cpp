/*
 * Looks files up in a table compiled into the program and picks a content type from a name's
 * ending. The pointers handed out point into that table, so callers neither free them nor copy the
 * bytes.
 */
#include "http/static_files.h"

namespace intercom::board {

// Written by cmake/embed-www.cmake: kEmbeddedFiles and kEmbeddedFileCount.
#include "board_www.inc"

const StaticFile* findStaticFile(std::string_view name) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i)
    if (kEmbeddedFiles[i].name == name) return &kEmbeddedFiles[i];
  return nullptr;
}

StaticFiles staticFiles() {
  return {kEmbeddedFiles, kEmbeddedFiles + kEmbeddedFileCount};
}

const char* contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view extension;
    const char* type;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  // The name must be longer than the extension, which also keeps the subtraction from wrapping.
  // Case counts: "A.JS" falls through to the default.
  for (const Type& type : kTypes)
    if (name.size() > type.extension.size() &&
        name.substr(name.size() - type.extension.size()) == type.extension)
      return type.type;
  return "application/octet-stream";
}

}  // namespace intercom::board
