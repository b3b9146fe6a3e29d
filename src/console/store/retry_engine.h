// The course every operation takes to the server: connect, announce the
// connection on the screen, run its statements, explain each failure in the
// failure log and, where a fresh connection may cure it, try again within
// the time bounds; and, for the operations that write, the one result line.
#pragma once

#include <mysql.h>

#include <functional>

#include "connection.h"
#include "failure_log.h"

namespace intercom::console {

// The line an operation writes once connected, before its statement.
enum class ConnectionNotice {
  A,  // "Connection done\n" directly
  B,  // "\nConnection done\n" directly
  C,  // "Connection done\n" through message
  D,  // "\nConnection done\n" through message
};
void writeNotice(ConnectionNotice notice);

// Which try of an operation this is, and what it knows of the write.
enum class Earlier {
  nothingSent,  // no earlier try may have stored the write
  answerLost,   // an earlier try sent it and heard no answer: it may be stored
};
enum class Keyed {
  yes,  // the write carries its key: a second copy is refused
  no,   // the table has no key column: a second copy could not be told apart
};
struct Try {
  int number = 1;
  Earlier earlier = Earlier::nothingSent;
  Keyed keyed = Keyed::yes;  // this try's write; set by the insert
};

// How a try's statements ended: done, or failed at a step, whose name goes
// to the failure log. A step whose error the connection does not keep leaves
// it in the ClientError.
struct StepEnd {
  enum class State { done, failed } state;
  const char* step;  // when failed
  static StepEnd done() { return {State::done, nullptr}; }
  static StepEnd failedAt(const char* step) { return {State::failed, step}; }
};

// A statement, or the statements of one transaction, on a connection.
using Statement = std::function<StepEnd(MYSQL*, core::ClientError&, Try&)>;

// How far an operation goes in trying again.
enum class Retry {
  // A read: once more, where nothing was done for certain.
  once,
  // A write that cannot be stored twice: again after a lost connection too,
  // and as long as the window is open.
  untilTheWindowCloses,
};

// How far an operation got.
enum class Reached {
  nothing,    // no try connected: no notice on the screen
  connected,  // a try connected and the notice is written; nothing succeeded
  done,       // a try's statements succeeded
};

struct Attempt {
  core::Connection connection;
  Reached reached = Reached::nothing;
};

// Every operation connects here: connects, announces, runs `statement` and
// explains each failure in the log. A try that failed in a way a fresh
// connection may cure (another node of a cluster) is followed by another,
// without a second notice: the screen is what one try writes. Tries start
// only within the window the time bounds allow (anotherTryWindow), or, once
// a try lost its connection with a keyed write in hand, within the
// operation's bound (operationBound), whatever the first try waited.
Attempt connectAndRun(const char* operation, ConnectionNotice notice,
                      Retry retry, const Statement& statement,
                      core::Waits waits = core::Waits::blocking);

// The lines of an operation other than a listing.
struct Outcome {
  const char* operation;  // for the failure log
  ConnectionNotice notice;
  bool silentWithoutConnection;  // the room operations say nothing then
  const char* success;
  const char* failure;
};

// The course of every operation but the listings: connect, announce, run
// `work` on the connection, write one result line. A failed `work` names
// the outcome whose failure line applies (`outcome` itself, or a later
// step's), and leaves the reason in its ClientError when the connection does
// not keep it. Every such operation writes, and a write may be sent again:
// it either carries a key of its own or sets the same values again.
struct WorkEnd {
  StepEnd::State state;
  const Outcome* failed;  // when failed
  static WorkEnd done() { return {StepEnd::State::done, nullptr}; }
  static WorkEnd failedAt(const Outcome& outcome) {
    return {StepEnd::State::failed, &outcome};
  }
};
using Work = std::function<WorkEnd(MYSQL*, core::ClientError&, Try&)>;

bool runOperation(const Outcome& outcome, const Work& work);

}  // namespace intercom::console
