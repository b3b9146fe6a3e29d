#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What waits for the next line end. A namespace-scope object rather than a
// function's static: out() runs once per piece of every listed row, and this
// spares it the guard and the call.
std::string pending;

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

void out(std::string_view text) { pending.append(text); }

void flushOutput() {
  const char* data = pending.data();
  size_t left = pending.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nobody reads the screen any more; drop the rest
    data += n;
    left -= static_cast<size_t>(n);
  }
  pending.clear();
}

void lineEnd() {
  pending.push_back('\n');
  flushOutput();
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
