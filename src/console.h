// Screen output and operator input of the console.
//
// Output goes through one buffer of our own: a text "written directly" is
// appended and waits for the next line end, which writes the buffer out with a
// single write(2). Every read flushes first, so a prompt is always on the
// screen before the program waits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Appends a text unchanged, nothing added.
void out(std::string_view text);
// A newline, then everything buffered goes to standard output.
void lineEnd();
// One text followed by a line end.
void message(std::string msg);
// Writes out whatever is buffered.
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

  std::FILE* in_;
};
