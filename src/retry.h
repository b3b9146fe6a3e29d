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

// A failure that took longer than this was a wait, not a refusal; a second
// try would double what the operator waits.
constexpr std::chrono::seconds kAnotherTryOnlyWithin{3};
