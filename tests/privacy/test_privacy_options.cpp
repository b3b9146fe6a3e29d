// The command line and the configuration file of intercom-privacy: what each
// command takes, what the file may say, and which one wins.
#include <gtest/gtest.h>

#include "options.h"

using intercom::privacy::applyConfiguration;
using intercom::privacy::Command;
using intercom::privacy::parseCommand;
using intercom::privacy::Periods;

namespace {

// Passes a braced list of words straight to parseCommand. An empty result means the command was
// refused, with the reason left in error.
std::optional<Command> parse(std::vector<std::string> args,
                             std::string& error) {
  return parseCommand(args, error);
}

// Three commands cover the option sets between them. The id comes straight after erase or export,
// and -5 is read as an id although it begins with a dash. 2147483647 is the largest id accepted,
// and --config may stand before the command word.
TEST(PrivacyOptions, EachCommandTakesItsOwnOptions) {
  std::string error;
  auto retain = parse({"retain", "--history-days", "30", "--musters-days",
                       "keep", "--addresses-days", "0", "--anonymise"},
                      error);
  ASSERT_TRUE(retain) << error;
  EXPECT_EQ(retain->kind, Command::Kind::retain);
  EXPECT_EQ(retain->periods.history, 30);
  EXPECT_EQ(retain->periods.addresses, 0);
  EXPECT_EQ(retain->periods.anonymise, true);
  auto erase = parse({"erase", "-5", "--keep-id", "--reason", "pedido",
                      "--state-dir", "/var/lib/x"},
                     error);
  ASSERT_TRUE(erase) << error;
  EXPECT_EQ(erase->id, -5);
  EXPECT_TRUE(erase->keepId);
  EXPECT_EQ(erase->reason, "pedido");
  EXPECT_EQ(erase->stateDir, "/var/lib/x");
  auto record = parse({"--config", "/x.conf", "export", "2147483647",
                       "--simple", "--html", "p.html"},
                      error);
  ASSERT_TRUE(record) << error;
  EXPECT_EQ(record->id, 2147483647);
  EXPECT_TRUE(record->simple);
  EXPECT_EQ(record->htmlFile, "p.html");
  EXPECT_EQ(record->configFile, "/x.conf");
  EXPECT_TRUE(record->configNamed);
}

// Each entry breaks one rule: no command or an unknown one, an option without its value, a number
// out of range or with trailing letters, an option of another command, a missing, empty or
// overlong reason, or an id that is absent, misplaced or one past 2147483647.
TEST(PrivacyOptions, WhatIsRefused) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"purge"},
      {"retain", "--history-days"},
      {"retain", "--history-days", "-1"},
      {"retain", "--history-days", "36526"},
      {"retain", "--history-days", "3d"},
      {"retain", "--keep-id"},
      {"erase", "7"},
      {"erase", "7", "--reason", ""},
      {"erase", "7", "--reason", std::string(501, 'x')},
      {"erase", "2147483648", "--reason", "x"},
      {"erase", "--reason", "x", "7"},
      {"export", "7", "--reason", "x"},
      {"export", "7", "--html"},
      {"export"},
  };
  for (const auto& args : refused) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Declared afresh for each case, so a message left by the previous refusal cannot satisfy the
    // check below.
    std::string error;
    EXPECT_FALSE(parseCommand(args, error));
    EXPECT_FALSE(error.empty());
  }
}

// The preset 10 stands for a value given on the command line, so the file's 365 must not replace
// it, while the unset periods take theirs from the file. Blanks around the key and the equals sign
// are optional, and a # ends the line's content.
TEST(PrivacyOptions, TheFileFillsWhatTheCommandLineLeft) {
  Periods periods;
  periods.history = 10;
  std::string error;
  ASSERT_TRUE(applyConfiguration(
      "# the site's periods\n history-days = 365\nmusters-days=90 # a year\n"
      "addresses-days = keep\nretention = anonymise\n",
      periods, error))
      << error;
  EXPECT_EQ(periods.history, 10);
  EXPECT_EQ(periods.musters, 90);
  EXPECT_EQ(periods.anonymise, true);
  for (const char* bad : {"history-days 3\n", "history = 3\n",
                          "musters-days = many\n", "retention = shred\n"}) {
    SCOPED_TRACE(bad);
    Periods any;
    EXPECT_FALSE(applyConfiguration(bad, any, error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
}

}  // namespace
