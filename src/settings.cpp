/*
 * Builds connection settings from environment variables laid over the struct's defaults, and keeps
 * the one copy that the process uses. loadConnectionSettings only returns what it read: that takes
 * effect when a caller passes it to useConnectionSettings. The kept copy has no lock, so set it
 * before other threads read it.
 */
#include "settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace {
// Decimal digits only, up to a day: a bound beyond that is no bound.
bool parseSeconds(const std::string& text, unsigned& seconds) {
  // Five digits at most keep std::stoul from throwing on overflow, and the digit check refuses the
  // sign or leading space it would accept.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(text);
  // "86400" passes and "86401" does not; "0" passes too.
  if (value > 86400) return false;
  seconds = static_cast<unsigned>(value);
  return true;
}
}  // namespace

std::optional<ConnectionSettings> loadConnectionSettings(std::string& error) {
  ConnectionSettings settings;
  auto take = [](const char* name, std::string& field) {
    const char* value = std::getenv(name);
    // A variable set to nothing still counts as given and empties the default.
    if (value) field = value;
    return value != nullptr;
  };
  settings.serverGiven = take("INTERCOM_DB_HOST", settings.mainServer);
  settings.userGiven = take("INTERCOM_DB_USER", settings.mainDbUser);
  settings.passGiven = take("INTERCOM_DB_PASSWORD", settings.mainDbPass) ||
                       std::getenv("INTERCOM_DB_PASSWORD_FILE") != nullptr;
  settings.nameGiven = take("INTERCOM_DB_NAME", settings.mainDbName);
  take("INTERCOM_LOG_FILE", settings.failureLogFile);
  // The client library would pass over a file it cannot read without a
  // word, and connect with settings nobody meant.
  take("INTERCOM_DB_OPTION_FILE", settings.optionFile);
  if (!settings.optionFile.empty() &&
      access(settings.optionFile.c_str(), R_OK) != 0) {
    error = "intercom: INTERCOM_DB_OPTION_FILE: cannot read " +
            settings.optionFile + ": " + std::strerror(errno);
    return std::nullopt;
  }
  for (auto [name, field] :
       {std::pair{"INTERCOM_DB_READ_TIMEOUT", &settings.readTimeout},
        std::pair{"INTERCOM_DB_WRITE_TIMEOUT", &settings.writeTimeout}}) {
    std::string text;
    // An unset variable leaves the field alone, while one set but empty is refused, since
    // parseSeconds takes no empty text.
    if (take(name, text) && !parseSeconds(text, *field)) {
      error = std::string("intercom: ") + name +
              ": not a whole number of seconds: " + text;
      return std::nullopt;
    }
  }
  // Comes after the password variable was taken, so the file's content replaces it.
  if (const char* path = std::getenv("INTERCOM_DB_PASSWORD_FILE")) {
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)),
                        std::istreambuf_iterator<char>());
    if (!file.is_open() || file.bad()) {
      error = std::string("intercom: INTERCOM_DB_PASSWORD_FILE: cannot read ") +
              path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    // Drops one newline only: other trailing whitespace stays part of the password.
    if (!content.empty() && content.back() == '\n') content.pop_back();
    settings.mainDbPass = std::move(content);
  }
  return settings;
}

namespace {
ConnectionSettings& currentSettings() {
  static ConnectionSettings settings;
  return settings;
}
}  // namespace

const ConnectionSettings& connectionSettings() { return currentSettings(); }

void useConnectionSettings(ConnectionSettings settings) {
  currentSettings() = std::move(settings);
}
