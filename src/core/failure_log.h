// Why an operation failed, for the administrator: one line per failure,
// to the system log or to a file, never to the operator's screen.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "settings.h"

namespace intercom::core {

// The client library's account of a failure.
struct ClientError {
  unsigned number = 0;
  std::string text;
};
// The last error of a handle (a null handle: out of memory) or of a
// statement.
ClientError clientError(MYSQL* handle);
ClientError clientError(MYSQL_STMT* statement);

// Logs that `operation` failed on its way to `destination`, with the client
// library's error number and text (never the password). Goes to the file the
// settings name, appended, or else to syslog as "intercom", LOG_USER,
// LOG_WARNING. A log that cannot be written is passed over: the operator's
// answer must not depend on it.
void logFailure(std::string_view operation, std::string_view destination,
                const ClientError& error, const ConnectionSettings& settings);
// The same, with a note after the error's text ("...: text; note"), e.g.
// that nobody can tell whether the write was stored.
void logFailure(std::string_view operation, std::string_view destination,
                const ClientError& error, const ConnectionSettings& settings,
                std::string_view note);
// One line of the console's own about the database, not about a failure
// (e.g. that a table lacks a column of ours), to the same place.
void logLine(std::string_view text, const ConnectionSettings& settings);

}  // namespace intercom::core
