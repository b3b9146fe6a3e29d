// How the operations send their statements: with the server's lock waits
// bounded, and those that carry operator text prepared, in strict SQL mode.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <vector>

#include "failure_log.h"

namespace intercom::console {

// A text statement with the server's lock waits bounded, sent in the same
// round trip.
std::string withLockWaitLimits(MYSQL* handle, const std::string& sql);

// Runs `sql` as a prepared statement with `texts` bound as its string
// parameters, in strict SQL mode (a text that does not fit is refused, never
// cut) and with the server's lock waits bounded (lockWaitLimits), in one
// round trip where the server offers that. Exposed so
// that both ways can be tested. `sql` must hold exactly one marker per text:
// in one round trip the server has run the statement before a surplus text
// could be noticed. On failure `error`, when given, takes the library's
// account of it (the statement's own, which the connection does not keep).
enum class Execution { automatic, prepareThenExecute };
bool runPrepared(MYSQL* connection, const std::string& sql,
                 const std::vector<std::string_view>& texts,
                 Execution how = Execution::automatic,
                 core::ClientError* error = nullptr);

}  // namespace intercom::console
