// Screen output and operator input of the console.
//
// Output goes through the C library's own `stdout`, so that a program using
// the registry or the connection check keeps its own std::cout and printf
// lines in order with ours, and whatever is still buffered reaches the screen
// at a normal exit. A text "written directly" waits in the buffer for the
// next line end, which flushes it; with the buffer that prepareScreen sets,
// that is a single write(2) per line end.
//
// The console's own menu loop holds its lines instead, until the process is
// about to wait: for the operator (a read that finds no input buffered), for
// the network (a connect, a statement, a row not yet received) or for its
// end. The screen is then complete whenever anything can take time, and the
// lines of one pass, which take microseconds to produce, cost one write(2)
// rather than one each.
//
// Standard output that fails for good ends the process with status 1 at the
// next flush: nobody sees what the program would go on to do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum class Flushing {
  eachLine,     // every line end flushes: the default
  beforeWaits,  // lines wait for flushOutput, called before every wait
};
void setFlushing(Flushing flushing);

// Makes stdout fully buffered with room for any line the console writes, so
// that newlines inside a text written directly do not cost writes of their
// own. Call before any output.
void prepareScreen();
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

enum class ReadResult {
  ok,       // the value was delivered
  invalid,  // a number read met a non-number or an out-of-range value
  end,      // standard input ended before a value started
};

// The three reads of the menu and its dialogues, over a stdio stream.
// Each skips leading whitespace (blank, \t, \n, \r, \v, \f) and leaves in the
// stream whatever follows the value it took.
class OperatorInput {
 public:
  explicit OperatorInput(std::FILE* in) : in_(in) {}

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

 private:
  // The next non-whitespace byte, still in the stream, or EOF.
  int skipWhitespace();
  // The next byte, or EOF; the screen is flushed first when reading it may
  // wait for the operator.
  int next();

  std::FILE* in_;
};
