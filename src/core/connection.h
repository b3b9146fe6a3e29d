// Opening a connection: the option files, TLS and the time bounds, all set
// up before the connect.
#pragma once

#include <mysql.h>

#include <memory>
#include <optional>
#include <string>

#include "settings.h"

namespace intercom::core {

using Handle = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using Result = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

struct Connection {
  Handle handle{nullptr, &mysql_close};  // absent only when out of memory
  bool connected = false;
  // Where the connect went (or tried to go), "host:port", for the failure
  // log.
  std::string destination;
  // The connect bound the option files put in place of the settings' one,
  // when they did (seconds, 0 for none). The library forgets what the
  // option files said when a connect fails, so only a connect that
  // succeeded can tell.
  std::optional<unsigned> optionFilesConnectBound;
};

// A fresh handle, connected with no socket name, no flags, utf8mb4, the
// settings' time bounds, and whatever the option files add: groups [client],
// [client-server], [client-mariadb] and [intercom], from the standard files
// or from the settings' one file.
// How the connection's calls wait on the server. nonBlocking enables the
// client library's non-blocking calls (mysql_real_query_start, ...), which
// tell the caller when the next step would wait; it costs every read a
// try, a poll and a second try, so only connections that use those calls
// ask for it.
enum class Waits { blocking, nonBlocking };
Connection openConnection(const ConnectionSettings& settings,
                          Waits waits = Waits::blocking);

// Where a connected handle is connected, "host:port".
std::string destinationOf(MYSQL* connected);

// The server's own lock waits for one statement on `connection`, as
// `SET STATEMENT` assignments ("lock_wait_timeout=N, ..."): below the
// connection's read timeout, so that a statement the console gave up on
// cannot go on and commit afterwards. Empty when reads are not bounded.
std::string lockWaitLimits(MYSQL* connection);

}  // namespace intercom::core
