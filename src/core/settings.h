// Where the console's connection settings come from: the environment, then
// the MariaDB option files, then the console's defaults.
#pragma once

#include <optional>
#include <string>

namespace intercom::core {

struct ConnectionSettings {
  std::string mainServer = "127.0.0.1";
  std::string mainDbUser = "root";
  std::string mainDbPass;
  std::string mainDbName = "meubanco";
  // A value given wins over the option files; one not given is only a
  // default that the option files may replace. Values set in code count as
  // given.
  bool serverGiven = true, userGiven = true, passGiven = true, nameGiven = true;
  // The one option file to read instead of the standard ones; empty reads
  // the standard ones.
  std::string optionFile;
  // Seconds each wait on the server may last (0: no bound). The option files
  // may replace the connect timeout (connect-timeout); the client library
  // reads no key of theirs for the other two.
  unsigned connectTimeout = 15, readTimeout = 15, writeTimeout = 15;
  // Where failures are explained; empty sends them to the system log.
  std::string failureLogFile;
};

// Reads INTERCOM_DB_HOST, INTERCOM_DB_USER, INTERCOM_DB_PASSWORD (or
// INTERCOM_DB_PASSWORD_FILE, which wins), INTERCOM_DB_NAME,
// INTERCOM_DB_OPTION_FILE, INTERCOM_DB_READ_TIMEOUT, INTERCOM_DB_WRITE_TIMEOUT
// and INTERCOM_LOG_FILE; an unset variable keeps its default. Fails when the
// password file or the named option file cannot be read, or a timeout is not
// a whole number of seconds; `error` then says so without the password.
std::optional<ConnectionSettings> loadConnectionSettings(std::string& error);

}  // namespace intercom::core
