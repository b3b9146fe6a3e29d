#include "setup/settings_in_use.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace intercom::console {

using core::Connection;
using core::ConnectionSettings;
using core::loadConnectionSettings;
using core::openConnection;
using core::Waits;

namespace {
ConnectionSettings& currentSettings() {
  static ConnectionSettings settings;
  return settings;
}

// The option files' connect bound at the last connect that succeeded; -1
// before any, or when they set none of their own. Only a bound the option
// files put in place of ours is kept: ours may be one cut short for a later
// try, and keeping it would shrink the window of every operation after.
// Atomic: a program around the console may connect from more than one
// thread.
std::atomic<std::int64_t> connectBoundSeen{-1};
}  // namespace

const ConnectionSettings& connectionSettings() { return currentSettings(); }

void useConnectionSettings(ConnectionSettings settings) {
  currentSettings() = std::move(settings);
}

bool useSettingsFromEnvironment() {
  std::string error;
  std::optional<ConnectionSettings> settings = loadConnectionSettings(error);
  if (!settings) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  useConnectionSettings(std::move(*settings));
  return true;
}

Connection openOperationConnection(const ConnectionSettings& settings,
                                   Waits waits) {
  Connection connection = openConnection(settings, waits);
  if (connection.connected)
    connectBoundSeen = connection.optionFilesConnectBound
                           ? std::int64_t{*connection.optionFilesConnectBound}
                           : -1;
  return connection;
}

unsigned connectBoundInForce(const ConnectionSettings& settings) {
  const std::int64_t seen = connectBoundSeen;
  return seen < 0 ? settings.connectTimeout : static_cast<unsigned>(seen);
}

}  // namespace intercom::console
