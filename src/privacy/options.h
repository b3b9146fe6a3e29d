// The command line of intercom-privacy and its configuration file (the
// retention periods a site chose).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace intercom::privacy {

// The exit statuses every command shares.
enum Status {
  kDone = 0,
  kNothing = 1,   // an id of whom nothing is held
  kBadUsage = 2,  // bad arguments, settings or setup of the database
  kNotDone = 3,   // the database or the journal could not be reached
};

// What the retention keeps, in days; a period not given keeps everything
// of its kind.
struct Periods {
  std::optional<int> history, musters, addresses;
  // Keep the rows without the person rather than remove them; unset is
  // removal.
  std::optional<bool> anonymise;
};

struct Command {
  enum class Kind {
    help,
    version,
    retain,
    erase,
    exportData
  } kind = Kind::help;
  Periods periods;
  int id = 0;
  std::string reason;
  bool keepId = false;
  std::string stateDir;
  std::string htmlFile;
  bool simple = false;
  // The configuration file: --config, else INTERCOM_PRIVACY_CONFIG, else
  // the installed one; only one named on purpose must exist.
  std::string configFile;
  bool configNamed = false;
};

// The command line (without the program's name). Nothing, with the line
// that says why in `error`, when it is not one.
std::optional<Command> parseCommand(const std::vector<std::string>& args,
                                    std::string& error);

// Reads the configuration file's text into `periods`, each key only where
// the command line left it unset: lines "key = value", '#' comments. Keys:
// history-days, musters-days, addresses-days (a number of days, or "keep"),
// retention (delete or anonymise). False, with why, on anything else.
bool applyConfiguration(const std::string& text, Periods& periods,
                        std::string& error);

// The configuration file of `command` applied to its periods; false, with
// why, when a file named on purpose cannot be read or is not right.
bool loadConfiguration(Command& command, std::string& error);

extern const char kUsage[];

}  // namespace intercom::privacy
