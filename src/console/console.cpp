#include "console.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Longer than any row line a listing writes (five columns of at most 255
// four-byte characters); a longer text goes out in more than one write.
constexpr std::size_t kScreenBuffer = 1 << 16;

Flushing flushing = Flushing::eachLine;

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

void setFlushing(Flushing how) { flushing = how; }

void prepareScreen() {
  // glibc takes the size only with a buffer: given none, it picks the
  // file's block size, 4 KiB for a pipe.
  static char buffer[kScreenBuffer];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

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

namespace {
void flushAtLineEnd() {
  if (flushing == Flushing::eachLine) flushOutput();
}
}  // namespace

void lineEnd() {
  putc_unlocked('\n', stdout);
  flushAtLineEnd();
}

void writeLine(std::string_view line) {
  out(line);
  flushAtLineEnd();
}

void message(std::string msg) {
  out(msg);
  lineEnd();
}

int OperatorInput::next() {
  // glibc's read pointers: bytes already read from the file and not yet
  // taken. With none, getc reads the file and may wait for the operator.
  if (in_->_IO_read_ptr >= in_->_IO_read_end) flushOutput();
  return std::getc(in_);
}

int OperatorInput::skipWhitespace() {
  int c;
  do {
    c = next();
  } while (isBlank(c));
  if (c != EOF) std::ungetc(c, in_);
  return c;
}

ReadResult OperatorInput::readChar(char& c) {
  if (skipWhitespace() == EOF) return ReadResult::end;
  c = static_cast<char>(next());
  return ReadResult::ok;
}

bool OperatorInput::takeIf(char c) {
  const int taken = next();
  if (taken == static_cast<unsigned char>(c)) return true;
  if (taken != EOF) std::ungetc(taken, in_);
  return false;
}

ReadResult OperatorInput::readNumber(std::int32_t& value) {
  if (skipWhitespace() == EOF) return ReadResult::end;
  bool negative = false;
  int c = next();
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = next();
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
  for (; c >= '0' && c <= '9'; c = next()) {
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
  while ((c = next()) != EOF && !isBlank(c))
    taken.push_back(static_cast<char>(c));
  if (c != EOF) std::ungetc(c, in_);
  word = std::move(taken);
  return ReadResult::ok;
}

void OperatorInput::discardLine() {
  int c;
  do {
    c = next();
  } while (c != EOF && c != '\n');
}
