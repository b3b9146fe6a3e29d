// The console's settings for this process: the one set every operation
// connects with, and the connect bound in force, which the option files may
// have changed.
#pragma once

#include "connection.h"
#include "settings.h"

namespace intercom::console {

// The settings every operation connects with. Until useConnectionSettings is
// called they are the defaults.
const core::ConnectionSettings& connectionSettings();
void useConnectionSettings(core::ConnectionSettings settings);
// What a program does at start: loads the settings and uses them. When they
// cannot be loaded, writes the one line that says why to standard error and
// returns false; the program then ends with status 2.
bool useSettingsFromEnvironment();

// A connection opened for an operation; a connect that succeeds also tells
// which connect bound is in force from then on.
core::Connection openOperationConnection(
    const core::ConnectionSettings& settings,
    core::Waits waits = core::Waits::blocking);

// The connect bound (seconds, 0 for none) in force: the option files'
// connect-timeout when the last connect that succeeded in this process found
// one there, otherwise the settings' own.
unsigned connectBoundInForce(const core::ConnectionSettings& settings);

}  // namespace intercom::console
