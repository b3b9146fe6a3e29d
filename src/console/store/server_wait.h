// The wait of the client library's non-blocking calls.
#pragma once

#include <mysql.h>

namespace intercom::console {

// What a call of the client library's non-blocking interface waits for
// (MYSQL_WAIT_* in `status`): the screen is written out first, then the
// socket waited on within the connection's own bound, which the library
// hands over with MYSQL_WAIT_TIMEOUT. Returns what happened, for the call's
// _cont.
int awaitServer(MYSQL* handle, int status);

}  // namespace intercom::console
