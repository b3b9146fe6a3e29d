#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

std::optional<ConnectionSettings> loadConnectionSettings(std::string& error) {
  ConnectionSettings settings;
  auto take = [](const char* name, std::string& field) {
    if (const char* value = std::getenv(name)) field = value;
  };
  take("INTERCOM_DB_HOST", settings.mainServer);
  take("INTERCOM_DB_USER", settings.mainDbUser);
  take("INTERCOM_DB_PASSWORD", settings.mainDbPass);
  take("INTERCOM_DB_NAME", settings.mainDbName);
  if (const char* path = std::getenv("INTERCOM_DB_PASSWORD_FILE")) {
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)),
                        std::istreambuf_iterator<char>());
    if (!file.is_open() || file.bad()) {
      error = std::string("intercom: INTERCOM_DB_PASSWORD_FILE: cannot read ") +
              path + ": " + std::strerror(errno);
      return std::nullopt;
    }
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
