#include "http/event.h"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <cctype>
#include <cstdlib>

namespace intercom::board {

namespace zlib = boost::beast::zlib;

namespace {
// Fast: most of what an event holds repeats within it (a document's keys),
// which the fastest level finds as well.
constexpr int kLevel = 1;
}  // namespace

const std::string& Event::deflated() const {
  if (deflated_) return *deflated_;
  zlib::deflate_stream stream;
  stream.reset(kLevel, 15, 8, zlib::Strategy::normal);
  std::string out(stream.upper_bound(text_.size()) + 16, '\0');
  zlib::z_params params;
  params.next_in = text_.data();
  params.avail_in = text_.size();
  params.next_out = out.data();
  params.avail_out = out.size();
  boost::system::error_code error;
  // Room for all of it: one call compresses and flushes.
  stream.write(params, zlib::Flush::sync, error);
  out.resize(out.size() - params.avail_out);
  deflated_ = std::move(out);
  return *deflated_;
}

std::string_view gzipHeader() {
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  static const char kHeader[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0,
                                 '\xff'};
  return {kHeader, sizeof kHeader};
}

}  // namespace intercom::board
