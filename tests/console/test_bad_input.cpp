// Hostile input into the real program: random byte streams and a huge word.
// Whatever arrives, the console must end by itself, with status 0 or 1,
// quickly, and without a word on standard error.
#include <gtest/gtest.h>

#include <random>

#include "screens.h"
#include "support.h"

namespace {

using namespace screen;

// Bytes drawn by class: mostly what steers the menu (digits, blanks), with
// letters, signs and bytes above 127 mixed in. A 0 or a NUL read as a
// selection ends the program, so a stream of the third kind holds neither:
// the program must then read it to its end and stop there.
enum class Stream { plain, withNul, toTheEnd };

std::string randomStream(unsigned seed, Stream kind) {
  std::mt19937 random(seed);
  const std::string digits =
      kind == Stream::toTheEnd ? "123456789" : "0123456789";
  const std::string letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string blanks = " \t\n\r\v\f";
  const std::string signs = "+-";
  std::uniform_int_distribution<int> length(1, 1500), percent(0, 99),
      high(128, 255);
  auto pick = [&](const std::string& from) {
    return from[std::uniform_int_distribution<size_t>(0,
                                                      from.size() - 1)(random)];
  };
  std::string bytes;
  for (int n = length(random); n > 0; --n) {
    int p = percent(random);
    if (p < 40)
      bytes += pick(digits);
    else if (p < 60)
      bytes += pick(letters);
    else if (p < 85)
      bytes += pick(blanks);
    else if (p < 90)
      bytes += pick(signs);
    else if (p < 99 || kind != Stream::withNul)
      bytes += char(high(random));
    else
      bytes += '\0';
  }
  return bytes;
}

Stream kindFor(unsigned seed) { return Stream(seed % 3); }

// Shows the start of a stream in a failure message.
std::string sample(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes.substr(0, 80)) {
    if (c >= 0x20 && c < 0x7f) {
      shown += char(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

void expectCleanEnd(const std::string& input, const Env& env,
                    const std::string& what) {
  ConsoleRun run = runConsole(input, env, 5);
  SCOPED_TRACE(what + ", input starts with: " + sample(input));
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.substr(0, kMenu.size()), kMenu);
}

TEST(BadInput, RandomStreamsWithTheServerUnreachable) {
  for (unsigned seed = 1; seed <= 45; ++seed)
    expectCleanEnd(randomStream(seed, kindFor(seed)), unreachableEnv(),
                   "seed " + std::to_string(seed));
}

// Here the operations run for real, with whatever bytes the words hold.
TEST(BadInput, RandomStreamsAgainstADatabase) {
  TestDatabase db;
  for (unsigned seed = 101; seed <= 112; ++seed)
    expectCleanEnd(randomStream(seed, kindFor(seed)), envFor(db),
                   "seed " + std::to_string(seed));
}

// A word far longer than any column, at the name prompts of an update and of
// a room entry: read whole, refused by the server (strict mode), reported
// with the operation's failure line, and the menu goes on.
TEST(BadInput, FiveMegabyteWordAtANamePrompt) {
  const std::string word(5 * 1024 * 1024, 'x');
  const std::string m = kMenu + "\n";
  struct {
    const char* what;
    std::string input;
    std::string screen;
    const char* unchanged;  // a query whose rows must stay as they were
  } cases[] = {
      {"selection 5", "5\n1\n" + word + "\n0\n",
       m + kUpdates[0].idPrompt + kUpdates[0].textPrompt + kNoticeA +
           kUpdates[0].failure + m,
       "SELECT nome FROM usuario"},
      {"selection 9", "9\n1\n" + word + "\n8\n0\n", m + entryScreen(false) + m,
       "SELECT COUNT(*) FROM sala"},
  };
  for (const auto& c : cases) {
    TestDatabase db;
    db.exec("INSERT INTO usuario VALUES (1, 'ana', 'a@b', '1', '2')");
    Rows before = db.rows(c.unchanged);
    ConsoleRun run = runConsole(c.input, envFor(db));
    EXPECT_FALSE(run.timedOut) << c.what;
    EXPECT_EQ(run.out, c.screen) << c.what;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(db.rows(c.unchanged), before) << c.what;
  }
}

}  // namespace
