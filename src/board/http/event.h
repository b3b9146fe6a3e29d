// An event as the streams send it. A thousand streams that asked for gzip
// (every browser does) get the same deflated bytes, made once, the first
// time one of them needs them: a muster's document of half a megabyte goes
// out as some 35 kB, a fifteenth of the bytes to copy per stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace intercom::board {

class Event {
 public:
  explicit Event(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // The text as a raw deflate segment of its own, ending on a sync flush,
  // so that it may follow any other in a gzip stream: a fresh compressor
  // refers to nothing before it. Only on the I/O thread.
  const std::string& deflated() const;

 private:
  std::string text_;
  mutable std::optional<std::string> deflated_;
};
using EventPtr = std::shared_ptr<const Event>;

inline EventPtr makeEvent(std::string text) {
  return std::make_shared<const Event>(std::move(text));
}

// The ten bytes that begin a gzip stream (RFC 1952) of deflate segments.
std::string_view gzipHeader();

}  // namespace intercom::board
