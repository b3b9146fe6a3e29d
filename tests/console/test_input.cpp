// The three operator reads, on in-memory input.
#include <gtest/gtest.h>

#include "in_process.h"
#include "screen/console.h"
#include "support.h"

using intercom::console::OperatorInput;
using intercom::console::ReadResult;

namespace {

// An OperatorInput over the given bytes (NUL bytes included).
struct Input {
  explicit Input(const std::string& bytes) : file(bytes), reader(file.fd()) {}
  std::string rest() { return reader.rest(); }
  // Must stay declared before `reader`: members are built in declaration order, and the reader's
  // constructor takes the descriptor of `file`.
  InputBytes file;
  OperatorInput reader;
};

struct NumberCase {
  // A plain C string ends at its first NUL, so a number case cannot hold one; WordCase uses
  // std::string for that reason.
  const char* input;
  ReadResult result;
  std::int32_t value;  // what the target holds afterwards (starts at 77)
  const char* rest;    // what stays in the input
};

TEST(NumberRead, Cases) {
  // A number ends at the first byte that is not a digit, and that byte stays in the input. An
  // out-of-range number is still consumed to its last digit, so "2147483648 next" leaves " next".
  // A sign is consumed even when no digit follows: "-x" is invalid and leaves "x", while a lone
  // "-" counts as end of input. Unless the result is ok, the target keeps its 77.
  const NumberCase cases[] = {
      {"42", ReadResult::ok, 42, ""},
      {"  \t\n\r\v\f42 x", ReadResult::ok, 42, " x"},
      {"-5\n", ReadResult::ok, -5, "\n"},
      {"+7 ", ReadResult::ok, 7, " "},
      {"0", ReadResult::ok, 0, ""},
      {"007", ReadResult::ok, 7, ""},
      {"12abc", ReadResult::ok, 12, "abc"},
      {"2147483647", ReadResult::ok, 2147483647, ""},
      {"-2147483648", ReadResult::ok, INT32_MIN, ""},
      {"2147483648 next", ReadResult::invalid, 77, " next"},
      {"-2147483649", ReadResult::invalid, 77, ""},
      {"99999999999999999999999x", ReadResult::invalid, 77, "x"},
      {"abc", ReadResult::invalid, 77, "abc"},
      {"-x", ReadResult::invalid, 77, "x"},
      {"", ReadResult::end, 77, ""},
      {"  \n\t ", ReadResult::end, 77, ""},
      {"-", ReadResult::end, 77, ""},
  };
  for (const NumberCase& c : cases) {
    Input input(c.input);
    std::int32_t value = 77;
    EXPECT_EQ(input.reader.readNumber(value), c.result) << "input: " << c.input;
    EXPECT_EQ(value, c.value) << "input: " << c.input;
    EXPECT_EQ(input.rest(), c.rest) << "input: " << c.input;
  }
}

struct WordCase {
  std::string input;
  ReadResult result;
  std::string word;  // the target starts as "old"
  std::string rest;
};

TEST(WordRead, Cases) {
  // Only whitespace ends a word; quotes, backslashes, non-ASCII bytes and NUL belong to it. The
  // case with a NUL gives its length, 5, because the literal would otherwise be cut after "a".
  const WordCase cases[] = {
      {"maria", ReadResult::ok, "maria", ""},
      {"\n\t  maria silva\n", ReadResult::ok, "maria", " silva\n"},
      {"o'neil;--\"\\ x", ReadResult::ok, "o'neil;--\"\\", " x"},
      {"jo\xc3\xa3o\xff\n", ReadResult::ok, "jo\xc3\xa3o\xff", "\n"},
      {std::string("a\0b c", 5), ReadResult::ok, std::string("a\0b", 3), " c"},
      {"", ReadResult::end, "old", ""},
      {" \n ", ReadResult::end, "old", ""},
  };
  for (const WordCase& c : cases) {
    Input input(c.input);
    std::string word = "old";
    EXPECT_EQ(input.reader.readWord(word), c.result) << "input: " << c.input;
    EXPECT_EQ(word, c.word) << "input: " << c.input;
    EXPECT_EQ(input.rest(), c.rest) << "input: " << c.input;
  }
}

TEST(WordRead, TakesAVeryLongWordWhole) {
  // 5 MiB without a single blank. Comparing sizes below keeps a failure message short.
  std::string big(5 * 1024 * 1024, 'x');
  Input input(big + "\n");
  std::string word;
  ASSERT_EQ(input.reader.readWord(word), ReadResult::ok);
  EXPECT_EQ(word.size(), big.size());
  EXPECT_EQ(input.rest(), "\n");
}

TEST(CharRead, SkipsWhitespaceAndTakesAnyByte) {
  // Ten bytes: six kinds of whitespace, then '1', 'x', NUL and 0xE9. The explicit length carries
  // the string past the NUL.
  Input input(std::string(" \t\n\r\v\f1x\0\xe9", 10));
  std::string got;
  char c;
  while (input.reader.readChar(c) == ReadResult::ok) got.push_back(c);
  EXPECT_EQ(got, std::string("1x\0\xe9", 4));
}

TEST(CharRead, EndOfInput) {
  Input input("  \n");
  char c = 'q';
  EXPECT_EQ(input.reader.readChar(c), ReadResult::end);
  EXPECT_EQ(c, 'q');
}

TEST(Reads, LeaveTheRestForTheNextRead) {
  // One line feeding a whole dialogue: selection, id, name, hour.
  Input input("912abc 25\n0");
  char selection;
  std::int32_t id = 0, hour = 0;
  std::string name;
  // Each read starts where the last one stopped, so a failed one ends the test. No separators are
  // needed: '9' is one char, 12 stops at 'a', "abc" stops at the blank, and the read of 25 skips
  // that blank.
  ASSERT_EQ(input.reader.readChar(selection), ReadResult::ok);
  ASSERT_EQ(input.reader.readNumber(id), ReadResult::ok);
  ASSERT_EQ(input.reader.readWord(name), ReadResult::ok);
  ASSERT_EQ(input.reader.readNumber(hour), ReadResult::ok);
  EXPECT_EQ(selection, '9');
  EXPECT_EQ(id, 12);
  EXPECT_EQ(name, "abc");
  EXPECT_EQ(hour, 25);
  EXPECT_EQ(input.rest(), "\n0");
}

TEST(Reads, TakeIfAndDiscardLine) {
  Input input("10 1 0\n12\nrest");
  char c;
  ASSERT_EQ(input.reader.readChar(c), ReadResult::ok);
  EXPECT_TRUE(input.reader.takeIf('0'));
  ASSERT_EQ(input.reader.readChar(c), ReadResult::ok);
  // takeIf skips no whitespace: the next byte is the blank, although a '0' follows it.
  EXPECT_FALSE(input.reader.takeIf('0'));  // the blank stays
  input.reader.discardLine();
  // Takes the '1' of "12", since " 0" went with the discarded line; the '2' then fails takeIf and
  // stays.
  ASSERT_EQ(input.reader.readChar(c), ReadResult::ok);
  EXPECT_FALSE(input.reader.takeIf('0'));
  EXPECT_EQ(input.rest(), "2\nrest");
}

}  // namespace
