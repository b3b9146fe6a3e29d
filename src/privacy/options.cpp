/*
 * Turns the command line into a Command and fills the retention periods it left open from a
 * configuration file. parseCommand runs first and also settles which file that is;
 * loadConfiguration then reads it, applyConfiguration parses its lines, and normalise clears the
 * marker for periods kept on purpose. The command line wins over the file because a value already
 * set is not replaced. Failures come back as false or an empty optional with the reason in
 * `error`.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "version.h"

namespace intercom::privacy {

const char kUsage[] =
    "usage: intercom-privacy [--config FILE] COMMAND ...\n"
    "  retain [--history-days N] [--musters-days N] [--addresses-days N]\n"
    "         [--delete | --anonymise]\n"
    "  erase ID --reason TEXT [--keep-id] [--state-dir DIR]\n"
    "  export ID [--html FILE] [--simple]\n"
    "  --help | --version\n"
    "See intercom-privacy(8).\n";

namespace {

// Decimal digits with an optional minus, within `low`..`high`.
bool parseNumber(const std::string& text, long long low, long long high,
                 long long& value) {
  // Twelve characters always fit a long long, so stoll below cannot overflow.
  if (text.empty() || text.size() > 12) return false;
  const size_t digits = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is refused here; so is "+5", since only a minus is skipped.
  if (digits == text.size() ||
      text.find_first_not_of("0123456789", digits) != std::string::npos)
    return false;
  value = std::stoll(text);
  return value >= low && value <= high;
}

// A hundred years: any period a site could mean.
constexpr long long kLongestPeriod = 36525;
// Outside the 0 to 36525 that parseDays accepts, so no number a user gives can be mistaken for it.
constexpr int kKeep = -1;

// Must run only after the command line and the file are merged: an earlier reset would let the
// file fill in a period that was to be kept.
void normalise(Periods& periods) {
  for (std::optional<int>* days :
       {&periods.history, &periods.musters, &periods.addresses})
    if (*days == kKeep) days->reset();
}

// `what` names the source in the message, an option or a line and key. `days` is left alone when
// the text is refused.
bool parseDays(const std::string& what, const std::string& text,
               std::optional<int>& days, std::string& error) {
  // Kept on purpose: set, so that the configuration file does not fill it
  // in; normalised to unset once both are read.
  if (text == "keep") {
    days = kKeep;
    return true;
  }
  long long value = 0;
  if (!parseNumber(text, 0, kLongestPeriod, value)) {
    error = what + ": not a number of days (0 to " +
            std::to_string(kLongestPeriod) + ", or keep): " + text;
    return false;
  }
  days = static_cast<int>(value);
  return true;
}

// Stripping the carriage return lets files with CRLF line ends parse. "  a b \r" gives "a b", and
// a blank text gives an empty one.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<Command> parseCommand(const std::vector<std::string>& args,
                                    std::string& error) {
  Command command;
  size_t at = 0;
  // Expects `at` on the option itself and moves past option and value: from 3 it goes to 5 and
  // returns args[4]. With no value left, `at` stays and `error` is set.
  const auto value =
      [&](const std::string& option) -> std::optional<std::string> {
    if (at + 1 >= args.size()) {
      error = option + " needs a value";
      return std::nullopt;
    }
    at += 2;
    return args[at - 1];
  };
  // The environment replaces the built-in path, and --config replaces both. `configNamed` records
  // that someone asked for the file, which makes its absence an error later.
  if (const char* file = std::getenv("INTERCOM_PRIVACY_CONFIG")) {
    command.configFile = file;
    command.configNamed = true;
  } else {
    command.configFile = INTERCOM_PRIVACY_CONFIG_FILE;
  }
  // Accepted only ahead of the command; when it is repeated, the last one counts.
  while (at < args.size() && args[at] == "--config") {
    const auto file = value("--config");
    if (!file) return std::nullopt;
    command.configFile = *file;
    command.configNamed = true;
  }
  if (at >= args.size()) {
    error = "no command given";
    return std::nullopt;
  }
  const std::string name = args[at++];
  using Kind = Command::Kind;
  if (name == "--help" || name == "-h" || name == "help") {
    command.kind = Kind::help;
  } else if (name == "--version") {
    command.kind = Kind::version;
  } else if (name == "retain") {
    command.kind = Kind::retain;
  } else if (name == "erase" || name == "export") {
    command.kind = name == "erase" ? Kind::erase : Kind::exportData;
    long long id = 0;
    // The limits are those of a 32-bit integer, so the cast below loses nothing. Negative ids are
    // accepted, and "-2147483648" with its 11 characters passes parseNumber's length check.
    if (at >= args.size() || !parseNumber(args[at], INT32_MIN, INT32_MAX, id)) {
      error = name + " needs the person's id, a whole number" +
              (at < args.size() ? ": " + args[at] : std::string());
      return std::nullopt;
    }
    command.id = static_cast<int>(id);
    ++at;
  } else {
    error = "no such command: " + name;
    return std::nullopt;
  }
  // Each branch checks the command as well as the option, so an option of another command ends in
  // the error below. Help and version take none: "help extra" is refused.
  while (at < args.size()) {
    const std::string option = args[at];
    const Kind kind = command.kind;
    // Null for an option that is not a period; otherwise it points at the field to fill, so one
    // branch serves all three.
    std::optional<int>* days =
        option == "--history-days"     ? &command.periods.history
        : option == "--musters-days"   ? &command.periods.musters
        : option == "--addresses-days" ? &command.periods.addresses
                                       : nullptr;
    if (kind == Kind::retain && days) {
      const auto text = value(option);
      if (!text || !parseDays(option, *text, *days, error)) return std::nullopt;
    } else if (kind == Kind::retain &&
               (option == "--delete" || option == "--anonymise")) {
      // The last of the two options wins, and once set it also outranks the file's retention key.
      command.periods.anonymise = option == "--anonymise";
      ++at;
    } else if (kind == Kind::erase && option == "--reason") {
      const auto text = value(option);
      if (!text) return std::nullopt;
      command.reason = *text;
    } else if (kind == Kind::erase && option == "--keep-id") {
      command.keepId = true;
      ++at;
    } else if (kind == Kind::erase && option == "--state-dir") {
      const auto dir = value(option);
      if (!dir) return std::nullopt;
      command.stateDir = *dir;
    } else if (kind == Kind::exportData && option == "--html") {
      const auto file = value(option);
      if (!file) return std::nullopt;
      command.htmlFile = *file;
    } else if (kind == Kind::exportData && option == "--simple") {
      command.simple = true;
      ++at;
    } else {
      error = "not an option of " + name + ": " + option;
      return std::nullopt;
    }
  }
  if (command.kind == Kind::erase) {
    // The column's length; a reason is a few words, never the person's data.
    constexpr size_t kLongestReason = 500;
    // Trimming serves only this test, which refuses a reason made of blanks; the reason itself is
    // passed on as given.
    if (trimmed(command.reason).empty()) {
      error =
          "erase needs --reason TEXT: why the person is erased (never "
          "their data)";
      return std::nullopt;
    }
    // Counts bytes, not characters: in UTF-8 an accented letter takes two or more.
    if (command.reason.size() > kLongestReason) {
      error =
          "--reason: longer than " + std::to_string(kLongestReason) + " bytes";
      return std::nullopt;
    }
  }
  return command;
}

bool applyConfiguration(const std::string& text, Periods& periods,
                        std::string& error) {
  // The file's values gather here and are merged only after the last line, so an error on any line
  // leaves `periods` untouched. A key given twice takes its later value.
  Periods file;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string where = "line " + std::to_string(number);
    // A # starts a comment anywhere in the line; without one, find gives npos and substr keeps the
    // whole line. "history-days = 30 # note" leaves the key history-days and the value 30.
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = where + ": not key = value: " + line;
      return false;
    }
    const std::string key = trimmed(line.substr(0, equals)),
                      value = trimmed(line.substr(equals + 1));
    std::optional<int>* days = key == "history-days"     ? &file.history
                               : key == "musters-days"   ? &file.musters
                               : key == "addresses-days" ? &file.addresses
                                                         : nullptr;
    if (days) {
      if (!parseDays(where + ": " + key, value, *days, error)) return false;
    } else if (key == "retention" &&
               (value == "delete" || value == "anonymise")) {
      file.anonymise = value == "anonymise";
    } else if (key == "retention") {
      error = where + ": retention is delete or anonymise: " + value;
      return false;
    } else {
      error = where + ": no such key: " + key;
      return false;
    }
  }
  // A period kept on the command line counts as set here. With "--history-days keep" and 90 in the
  // file, history holds -1, the 90 is passed over, and normalise then leaves it unset.
  if (!periods.history) periods.history = file.history;
  if (!periods.musters) periods.musters = file.musters;
  if (!periods.addresses) periods.addresses = file.addresses;
  if (!periods.anonymise) periods.anonymise = file.anonymise;
  return true;
}

bool loadConfiguration(Command& command, std::string& error) {
  std::ifstream file(command.configFile, std::ios::binary);
  if (!file) {
    // Taken at once, since the calls that follow may change errno.
    const int why = errno;
    normalise(command.periods);
    // Only the built-in path may be missing, and only missing: a file that exists but cannot be
    // read is an error even when nobody named it.
    if (!command.configNamed && why == ENOENT) return true;
    error = command.configFile + ": cannot read: " + std::strerror(why);
    return false;
  }
  std::ostringstream text;
  // An empty file inserts nothing and merely marks `text` as failed; str() is then empty and no
  // period changes.
  text << file.rdbuf();
  if (!applyConfiguration(text.str(), command.periods, error)) {
    error = command.configFile + ": " + error;
    return false;
  }
  normalise(command.periods);
  return true;
}

}  // namespace intercom::privacy
