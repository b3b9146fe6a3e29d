// Where the console's connection settings come from: the environment, with
// the console's defaults for whatever is not set.
#pragma once

#include <optional>
#include <string>

struct ConnectionSettings {
  std::string mainServer = "127.0.0.1";
  std::string mainDbUser = "root";
  std::string mainDbPass;
  std::string mainDbName = "meubanco";
};

// Reads INTERCOM_DB_HOST, INTERCOM_DB_USER, INTERCOM_DB_PASSWORD (or
// INTERCOM_DB_PASSWORD_FILE, which wins) and INTERCOM_DB_NAME; an unset
// variable keeps its default. Fails only when the password file cannot be
// read; `error` then says so without the password.
std::optional<ConnectionSettings> loadConnectionSettings(std::string& error);
// The settings every operation connects with. Until useConnectionSettings is
// called they are the defaults.
const ConnectionSettings& connectionSettings();
void useConnectionSettings(ConnectionSettings settings);
