#include "screen/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace intercom::console {

// ---------------------------------------------------------------------------
// Screen

namespace {

// Longer than any row line a listing writes (five columns of at most 255
// four-byte characters); a longer text goes out in more than one write.
constexpr std::size_t kScreenBuffer = 1 << 16;

ssize_t writeStandardOutput(const char* data, std::size_t size) {
  return ::write(STDOUT_FILENO, data, size);
}

struct Screen {
  char bytes[kScreenBuffer];
  std::size_t used = 0;
  Flushing flushing = Flushing::eachLine;
  ScreenWrite write = writeStandardOutput;
};
Screen screen;

enum class OnFailure { exit, drop };

// Writes `size` bytes whole. False when the screen failed for good.
bool writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = screen.write(data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      // A signal handler ran; nothing of this write went out.
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made standard output non-blocking: wait until it takes more.
      pollfd fd{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A host program's own bytes still in stdio go before ours.
bool flushHostOutput() { return std::fflush(stdout) == 0 || errno == EINTR; }

bool flushScreen() {
  const std::size_t size = screen.used;
  screen.used = 0;
  return flushHostOutput() && writeAll(screen.bytes, size);
}

void flushAtExit() {
  // An exit handler cannot exit; a screen that failed has nobody to tell.
  flushScreen();
}

void flushOrExit() {
  // Nobody reads the screen any more (a closed pipe, a full disk): running
  // operations that nobody sees, or reading more input, would be worse than
  // stopping here.
  if (!flushScreen()) std::exit(1);
}

void append(std::string_view text) {
  static const bool registered = std::atexit(flushAtExit) == 0;
  (void)registered;
  if (text.size() > kScreenBuffer - screen.used) {
    flushOrExit();
    if (text.size() >= kScreenBuffer) {
      if (!writeAll(text.data(), text.size())) std::exit(1);
      return;
    }
  }
  std::memcpy(screen.bytes + screen.used, text.data(), text.size());
  screen.used += text.size();
}

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

void setFlushing(Flushing how) {
  flushOrExit();
  screen.flushing = how;
}

void setScreenWrite(ScreenWrite write) {
  flushOrExit();
  screen.write = write ? write : writeStandardOutput;
}

void flushOutput() { flushOrExit(); }

std::size_t pendingOutput() { return screen.used; }

void out(std::string_view text) {
  append(text);
  if (screen.flushing == Flushing::eachLine) flushOrExit();
}

void writeLine(std::string_view line) { out(line); }

void lineEnd() { out("\n"); }

void message(std::string msg) {
  append(msg);
  lineEnd();
}

// ---------------------------------------------------------------------------
// Operator input

int OperatorInput::next() {
  if (taken_ < filled_) return static_cast<unsigned char>(buffer_[taken_++]);
  if (ended_) return kEnd;
  // Nothing buffered: the read may wait for the operator.
  flushOutput();
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got > 0) {
      filled_ = static_cast<std::size_t>(got);
      taken_ = 1;
      return static_cast<unsigned char>(buffer_[0]);
    }
    if (got < 0 && errno == EINTR) continue;
    // The end of input, or input that cannot be read any more.
    ended_ = true;
    taken_ = filled_ = 0;
    return kEnd;
  }
}

int OperatorInput::skipWhitespace() {
  int c;
  do {
    c = next();
  } while (isBlank(c));
  if (c != kEnd) putBack();
  return c;
}

ReadResult OperatorInput::readChar(char& c) {
  if (skipWhitespace() == kEnd) return ReadResult::end;
  c = static_cast<char>(next());
  return ReadResult::ok;
}

bool OperatorInput::takeIf(char c) {
  const int taken = next();
  if (taken == static_cast<unsigned char>(c)) return true;
  if (taken != kEnd) putBack();
  return false;
}

ReadResult OperatorInput::readNumber(std::int32_t& value) {
  if (skipWhitespace() == kEnd) return ReadResult::end;
  bool negative = false;
  int c = next();
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = next();
  }
  if (c == kEnd) return ReadResult::end;
  if (c < '0' || c > '9') {
    putBack();
    return ReadResult::invalid;
  }
  // Accumulate the magnitude in 64 bits; past the range we keep taking the
  // digits, so that the whole number is gone from the input.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (; c >= '0' && c <= '9'; c = next()) {
    if (!overflow) {
      magnitude = magnitude * 10 + (c - '0');
      overflow = magnitude > limit;
    }
  }
  if (c != kEnd) putBack();
  if (overflow) return ReadResult::invalid;
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return ReadResult::ok;
}

ReadResult OperatorInput::readWord(std::string& word) {
  if (skipWhitespace() == kEnd) return ReadResult::end;
  std::string taken;
  int c;
  while ((c = next()) != kEnd && !isBlank(c))
    taken.push_back(static_cast<char>(c));
  if (c != kEnd) putBack();
  word = std::move(taken);
  return ReadResult::ok;
}

void OperatorInput::discardLine() {
  int c;
  do {
    c = next();
  } while (c != kEnd && c != '\n');
}

std::string OperatorInput::rest() {
  std::string left;
  for (int c; (c = next()) != kEnd;) left.push_back(static_cast<char>(c));
  return left;
}

}  // namespace intercom::console
