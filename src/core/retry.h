// When a failed operation may be tried again on a fresh connection: on a
// cluster, a node that is not ready, a write refused at certification or a
// connection refused before anything was sent are cured by another node,
// which a fresh connection through the proxy reaches. A write that carries a
// key of its own (write_key.h) may also be sent again when the connection
// broke after it went out.
#pragma once

#include <chrono>

namespace intercom::core {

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

// How long a whole operation may wait, every try included, once a try lost
// its connection with a write that may be stored: the read bound (seconds,
// 0 for none), which a statement's wait already has, else the connect
// bound; zero when neither is bounded. A try that lost its connection after
// a long wait (held up behind a lock, a node's stalled applier) is then
// followed by another with what is left, and one that ran out the read
// bound leaves nothing.
std::chrono::milliseconds operationBound(unsigned connectTimeout,
                                         unsigned readTimeout);

// True when the connection broke after the statement went out, so that the
// server may have carried it out: only a write that cannot be stored twice
// may then be sent again.
bool outcomeUnknown(FailedAt where, unsigned int error);

// True for a refusal from something that is there but cannot take the work
// yet (a proxy with no node to pass it to, a node not ready, a certification
// conflict): worth trying until the window closes. Nothing listening at all
// (a server that is down) is tried once more only, as before, unless an
// earlier try may have stored the write.
bool worthTryingUntilTheWindowCloses(FailedAt where, unsigned int error);

// The pause before try `number` (2, 3, ...): short at first, since a lost
// connection is often cured by the next connect, then longer, so that a
// window of a few seconds holds a handful of tries, not hundreds.
std::chrono::milliseconds pauseBeforeTry(int number);

// No operation makes more tries than this, however short they are.
constexpr int kMostTries = 20;

// The bound for each wait of a try that starts with `left` of the window
// still open: the time left, rounded up to whole seconds and at least 1 s,
// and never more than `configured` (seconds, 0 for none). A later try thus
// ends about when the window does, not a whole bound later.
unsigned boundWithin(unsigned configured, std::chrono::milliseconds left);

}  // namespace intercom::core
