// Screen output and operator input of the console.
//
// The screen has a buffer of the console's own, written out with write(2)
// until every byte is out: a write cut short, or interrupted by a signal
// handler of the host program, goes on from where it stopped. Before its
// bytes go out, whatever a host program left in stdio's stdout goes first,
// so that its own std::cout and printf lines stay in order with ours; and
// whatever is still buffered at a normal exit reaches the screen.
//
// Two ways of flushing:
//  - each line end (the default, for programs that use the registry or the
//    connection check between lines of their own): every text leaves the
//    buffer before the call that wrote it returns, so a host program's next
//    line can never overtake it;
//  - before waits (the console's own menu loop): lines are held until the
//    process is about to wait, for the operator (a read that finds no input
//    buffered), for the network (a connect, a statement, a row not yet
//    received) or for its end, or until the buffer is full. The screen is
//    then complete whenever anything can take time, and the lines of one
//    pass, which take microseconds to produce, cost one write(2).
//
// Standard output that fails for good ends the process with status 1 at the
// next flush: nobody sees what the program would go on to do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace intercom::console {

enum class Flushing {
  eachLine,     // nothing is held once a call returns: the default
  beforeWaits,  // lines wait for flushOutput, called before every wait
};
void setFlushing(Flushing flushing);

// Where the screen's bytes go, with write(2)'s contract: by default
// standard output. A program that runs the menu loop elsewhere (the fuzz
// target) gives its own.
using ScreenWrite = ssize_t (*)(const char* data, std::size_t size);
void setScreenWrite(ScreenWrite write);

// Appends a text unchanged, nothing added.
void out(std::string_view text);
// A newline, then a line end's flush.
void lineEnd();
// One text followed by a line end.
void message(std::string msg);
// A text that ends in its own newline, with the flush of a line end: the
// same bytes as out() and lineEnd(). For lines written in great numbers,
// the rows of a listing.
void writeLine(std::string_view line);
// Writes out whatever is buffered; exits with status 1 when that fails.
void flushOutput();
// How many bytes wait in the screen's buffer.
std::size_t pendingOutput();

enum class ReadResult {
  ok,       // the value was delivered
  invalid,  // a number read met a non-number or an out-of-range value
  end,      // standard input ended before a value started
};

// The three reads of the menu and its dialogues, over a file descriptor
// read with a buffer of their own, so that they know whether the next byte
// is already here or reading it may wait for the operator: only then is the
// screen flushed.
// Each skips leading whitespace (blank, \t, \n, \r, \v, \f) and leaves in the
// input whatever follows the value it took.
class OperatorInput {
 public:
  explicit OperatorInput(int fd) : fd_(fd) {}
  OperatorInput(const OperatorInput&) = delete;
  OperatorInput& operator=(const OperatorInput&) = delete;

  // The next non-whitespace byte, whatever it is (NUL included).
  ReadResult readChar(char& c);
  // An optional sign and decimal digits, within the 32-bit signed range.
  // On `invalid` the digits of the number have been taken; `value` is kept.
  ReadResult readNumber(std::int32_t& value);
  // Every byte up to the next whitespace or the end of input.
  ReadResult readWord(std::string& word);
  // Takes the next byte only when it is `c`; reports whether it did.
  bool takeIf(char c);
  // Drops everything up to and including the next newline.
  void discardLine();
  // Everything not taken yet, up to the end of input.
  std::string rest();

 private:
  static constexpr int kEnd = -1;
  // The next byte, or kEnd; the screen is flushed first when reading it may
  // wait for the operator.
  int next();
  // Gives back the byte next() just returned.
  void putBack() { --taken_; }
  // The next non-whitespace byte, still in the input, or kEnd.
  int skipWhitespace();

  int fd_;
  char buffer_[4096];
  std::size_t taken_ = 0, filled_ = 0;
  bool ended_ = false;  // the end of input stays the end, as in stdio
};

}  // namespace intercom::console
