// When a failed operation may be tried once more on a fresh connection: on a
// cluster, a node that is not ready, a write refused at certification or a
// connection refused before anything was sent are cured by another node,
// which a fresh connection through the proxy reaches.
#pragma once

#include <chrono>

enum class FailedAt { connect, statement };

// True when a failure with this error number leaves nothing written for
// certain and a fresh connection may succeed. A statement whose connection
// broke after it was sent may have been written: its outcome is unknown, and
// trying again could write it twice.
bool worthAnotherTry(FailedAt where, unsigned int error);

// How soon a failure must have come for another try. A refusal comes at
// once; a failure that took longer was a wait, and a second try would double
// what the operator waits. At most 3 s, and under half the shortest of the
// connect and read bounds in force (seconds, 0 for none), so that a wait
// that ran out its bound is never tried again.
std::chrono::milliseconds anotherTryWindow(unsigned connectTimeout,
                                           unsigned readTimeout);
