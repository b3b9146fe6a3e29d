#include "console.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Longer than any row line a listing writes (five columns of at most 255
// four-byte characters); a longer text goes out in more than one write.
constexpr std::size_t kScreenBuffer = 1 << 16;

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

void prepareScreen() { std::setvbuf(stdout, nullptr, _IOFBF, kScreenBuffer); }

// The unlocked forms: the console has one thread.
void out(std::string_view text) {
  fwrite_unlocked(text.data(), 1, text.size(), stdout);
}

void flushOutput() {
  if (fflush_unlocked(stdout) == 0 && !ferror_unlocked(stdout)) return;
  // Interrupted by a signal handler of the host program: not a dead screen.
  // stdio has dropped what it held; the next line goes out as usual.
  if (errno == EINTR) {
    clearerr_unlocked(stdout);
    return;
  }
  // Nobody reads the screen any more (a closed pipe, a full disk): running
  // operations that nobody sees, or reading more input, would be worse than
  // stopping here.
  std::exit(1);
}

void lineEnd() {
  putc_unlocked('\n', stdout);
  flushOutput();
}

void writeLine(std::string_view line) {
  // Something of the host program's or ours still waits in the buffer: the
  // line goes behind it, so that the order holds.
  if (__fpending(stdout) != 0) {
    out(line);
    flushOutput();
    return;
  }
  // Otherwise a copy through the buffer would only delay the same write(2).
  const int fd = fileno_unlocked(stdout);
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // As flushOutput treats stdio's flush: a signal of the host program's
    // drops the rest of the line, and anything else means nobody reads the
    // screen any more.
    if (n < 0 && errno == EINTR) return;
    std::exit(1);
  }
}

void message(std::string msg) {
  out(msg);
  lineEnd();
}

int OperatorInput::skipWhitespace() {
  flushOutput();
  int c;
  do {
    c = std::getc(in_);
  } while (isBlank(c));
  if (c != EOF) std::ungetc(c, in_);
  return c;
}

ReadResult OperatorInput::readChar(char& c) {
  int next = skipWhitespace();
  if (next == EOF) return ReadResult::end;
  c = static_cast<char>(std::getc(in_));
  return ReadResult::ok;
}

bool OperatorInput::takeIf(char c) {
  int next = std::getc(in_);
  if (next == static_cast<unsigned char>(c)) return true;
  if (next != EOF) std::ungetc(next, in_);
  return false;
}

ReadResult OperatorInput::readNumber(std::int32_t& value) {
  if (skipWhitespace() == EOF) return ReadResult::end;
  bool negative = false;
  int c = std::getc(in_);
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = std::getc(in_);
  }
  if (c == EOF) return ReadResult::end;
  if (c < '0' || c > '9') {
    std::ungetc(c, in_);
    return ReadResult::invalid;
  }
  // Accumulate the magnitude in 64 bits; past the range we keep taking the
  // digits, so that the whole number is gone from the input.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (; c >= '0' && c <= '9'; c = std::getc(in_)) {
    if (!overflow) {
      magnitude = magnitude * 10 + (c - '0');
      overflow = magnitude > limit;
    }
  }
  if (c != EOF) std::ungetc(c, in_);
  if (overflow) return ReadResult::invalid;
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return ReadResult::ok;
}

ReadResult OperatorInput::readWord(std::string& word) {
  if (skipWhitespace() == EOF) return ReadResult::end;
  std::string taken;
  int c;
  while ((c = std::getc(in_)) != EOF && !isBlank(c))
    taken.push_back(static_cast<char>(c));
  if (c != EOF) std::ungetc(c, in_);
  word = std::move(taken);
  return ReadResult::ok;
}

void OperatorInput::discardLine() {
  int c;
  do {
    c = std::getc(in_);
  } while (c != EOF && c != '\n');
}
