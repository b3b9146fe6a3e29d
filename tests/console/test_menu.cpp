// The menu loop, end to end: the real program, its screen byte for byte and
// its exit status. No case here reaches a database.
#include <gtest/gtest.h>

#include "screens.h"
#include "support.h"

namespace {

using namespace screen;

struct MenuCase {
  const char* what;
  std::string input;
  std::string screen;
  int status;
};

TEST(Menu, Cases) {
  const std::string m = kMenu;
  const MenuCase cases[] = {
      {"end of input at once", "", m + "\n", 0},
      {"selection 0", "0\n", m + "\n", 0},
      {"0 ends before anything after it is read", "0abc\n5", m + "\n", 0},
      {"a letter", "a\n", m + "\na" + kInvalid + m + "\n", 0},
      {"two letters", "xy\n",
       m + "\nx" + kInvalid + m + "\ny" + kInvalid + m + "\n", 0},
      {"a NUL byte ends after the invalid path", std::string("\0z", 2),
       m + "\n" + std::string("\0", 1) + kInvalid, 0},
      {"a byte above 127", "\xe9", m + "\n\xe9" + kInvalid + m + "\n", 0},
      {"a bad id drops the dialogue and its line", "5abc def\n0",
       m + "\n" + kUpdates[0].idPrompt + kBadNumber + m + "\n", 0},
      {"an id out of range", "6 99999999999 x\n0",
       m + "\n" + kUpdates[1].idPrompt + kBadNumber + m + "\n", 0},
      {"a bad hour", "9 1 ana meio-dia\n0",
       m + "\n" + kEntryPrompts + kBadNumber + m + "\n", 0},
      {"end of input inside a dialogue", "5 12",
       m + "\n" + kUpdates[0].idPrompt + kUpdates[0].textPrompt, 1},
      {"end of input at the first prompt", "4", m + "\n" + kCreateIdPrompt, 1},
      {"10 is item ten", "10", m + "\n" + kExitIdPrompt, 1},
  };
  for (const MenuCase& c : cases) {
    ConsoleRun run = runConsole(c.input);
    EXPECT_EQ(run.out, c.screen) << c.what;
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
  }
}

// With the server out of reach a listing writes only its failure line, which
// makes the order of selections visible without a database.
TEST(Menu, SelectionsTypedTogetherRunOnePerPass) {
  struct {
    const char* input;
    std::string screen;
  } cases[] = {
      {"123\n", runScreen({kUsersFailed, kUsersFailed, kSaidaFailed})},
      {" \t\n\n  3", runScreen({kSaidaFailed})},
      {"1 0 2", runScreen({kUsersFailed})},
      {"1\n0", runScreen({kUsersFailed})},
  };
  for (const auto& c : cases) {
    ConsoleRun run = runConsole(c.input, unreachableEnv());
    EXPECT_EQ(run.out, c.screen) << "input: " << c.input;
    EXPECT_EQ(run.status, 0) << "input: " << c.input;
  }
}

}  // namespace
