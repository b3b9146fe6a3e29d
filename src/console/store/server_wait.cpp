/*
 * Turns the wait flags of a pending non-blocking client call into a poll on its socket, and the
 * poll's result back into the flags that the call's _cont takes.
 */
#include "store/server_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "screen/console.h"

namespace intercom::console {

int awaitServer(MYSQL* handle, int status) {
  flushOutput();
  pollfd socket{mysql_get_socket(handle), 0, 0};
  if (status & MYSQL_WAIT_READ) socket.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) socket.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) socket.events |= POLLPRI;
  using Clock = std::chrono::steady_clock;
  const bool bounded = status & MYSQL_WAIT_TIMEOUT;
  // Fixed once before the loop, so that signals cannot stretch the wait: 5000 ms interrupted after
  // 2000 leaves 3000.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(
                         bounded ? mysql_get_timeout_value_ms(handle) : 0);
  for (;;) {
    // Without MYSQL_WAIT_TIMEOUT, poll waits with no limit; below, a deadline already past is
    // raised to 0, since a negative value would also mean no limit.
    int timeout = -1;
    if (bounded)
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   Clock::now())
                 .count()));
    const int ready = ::poll(&socket, 1, timeout);
    if (ready > 0) {
      // A closed or failed socket is the library's to find out, reading.
      const short seen = socket.revents;
      int happened = 0;
      if (seen & (POLLIN | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_READ;
      if (seen & (POLLOUT | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_WRITE;
      if (seen & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
      // Events matched by none of the tests, such as POLLNVAL alone, report the awaited read and
      // write as ready.
      return happened != 0 ? happened
                           : status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    }
    if (ready == 0) return MYSQL_WAIT_TIMEOUT;
    // Interrupted by a signal: wait for what is left of the bound.
    if (errno != EINTR) return MYSQL_WAIT_TIMEOUT;
  }
}

}  // namespace intercom::console
