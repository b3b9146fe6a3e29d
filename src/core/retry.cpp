#include "retry.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <iterator>

namespace intercom::core {

namespace {

// Refusals before a statement was sent: the server, a proxy in front of it
// or the network turned the connection away.
const unsigned int kConnectRefusals[] = {
    CR_CONNECTION_ERROR,   // local socket refused
    CR_CONN_HOST_ERROR,    // TCP connection refused or unreachable
    CR_SERVER_GONE_ERROR,  // closed during the handshake
    CR_SERVER_LOST,        // closed during the handshake, e.g. by a proxy
                           // with no node to pass it to
    ER_CON_COUNT_ERROR,    // too many connections on that server
    ER_SERVER_SHUTDOWN,    // that server is shutting down
    ER_UNKNOWN_COM_ERROR,  // a cluster node not ready: "WSREP has not yet
                           // prepared node for application use"
};

// Server answers that say the statement was refused whole, so an autocommit
// statement wrote nothing, and that another node may accept.
const unsigned int kStatementRefusals[] = {
    ER_UNKNOWN_COM_ERROR,  // the node is not ready (see above)
    ER_LOCK_DEADLOCK,      // rolled back, e.g. failed a cluster's
                           // certification
    ER_ERROR_DURING_COMMIT,  // rolled back at commit, e.g. by a cluster node
                             // that lost the primary component under it
};

// The connection broke with the statement on its way or after it: the
// server may have carried it out. A server shut down with a statement in
// hand may have committed it first.
const unsigned int kLostAfterSending[] = {
    CR_SERVER_GONE_ERROR,  // gone while the statement was being sent
    CR_SERVER_LOST,        // gone before the answer, or the read bound ran out
    ER_SERVER_SHUTDOWN,    // shut down while the statement ran
    ER_CONNECTION_KILLED,  // the connection was killed on the server
};

// Nothing listens where the connection went.
const unsigned int kNobodyThere[] = {
    CR_CONNECTION_ERROR,  // local socket refused
    CR_CONN_HOST_ERROR,   // TCP connection refused or unreachable
};

template <size_t N>
bool contains(const unsigned int (&table)[N], unsigned int error) {
  return std::find(std::begin(table), std::end(table), error) !=
         std::end(table);
}

}  // namespace

bool worthAnotherTry(FailedAt where, unsigned int error) {
  return where == FailedAt::connect ? contains(kConnectRefusals, error)
                                    : contains(kStatementRefusals, error);
}

std::chrono::milliseconds anotherTryWindow(unsigned connectTimeout,
                                           unsigned readTimeout) {
  std::chrono::milliseconds window{3000};
  for (unsigned bound : {connectTimeout, readTimeout})
    if (bound != 0)
      window = std::min(window, std::chrono::milliseconds(bound * 1000 / 2));
  return window;
}

std::chrono::milliseconds operationBound(unsigned connectTimeout,
                                         unsigned readTimeout) {
  const unsigned bound = readTimeout != 0 ? readTimeout : connectTimeout;
  return std::chrono::milliseconds(std::chrono::seconds(bound));
}

bool outcomeUnknown(FailedAt where, unsigned int error) {
  return where == FailedAt::statement && contains(kLostAfterSending, error);
}

bool worthTryingUntilTheWindowCloses(FailedAt where, unsigned int error) {
  return worthAnotherTry(where, error) &&
         !(where == FailedAt::connect && contains(kNobodyThere, error));
}

std::chrono::milliseconds pauseBeforeTry(int number) {
  if (number <= 2) return std::chrono::milliseconds(50);
  return std::chrono::milliseconds(50 << std::min(number - 2, 3));
}

unsigned boundWithin(unsigned configured, std::chrono::milliseconds left) {
  const long long seconds = std::max<long long>(1, (left.count() + 999) / 1000);
  if (configured != 0 && configured < seconds) return configured;
  return static_cast<unsigned>(seconds);
}

}  // namespace intercom::core
