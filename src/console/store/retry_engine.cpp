#include "store/retry_engine.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "retry.h"
#include "screen/console.h"
#include "setup/settings_in_use.h"

namespace intercom::console {

using core::anotherTryWindow;
using core::boundWithin;
using core::ClientError;
using core::clientError;
using core::ConnectionSettings;
using core::FailedAt;
using core::kMostTries;
using core::logFailure;
using core::operationBound;
using core::outcomeUnknown;
using core::pauseBeforeTry;
using core::Waits;
using core::worthAnotherTry;
using core::worthTryingUntilTheWindowCloses;

void writeNotice(ConnectionNotice notice) {
  switch (notice) {
    case ConnectionNotice::A:
      out("Connection done\n");
      break;
    case ConnectionNotice::B:
      out("\nConnection done\n");
      break;
    case ConnectionNotice::C:
      message("Connection done\n");
      break;
    case ConnectionNotice::D:
      message("\nConnection done\n");
      break;
  }
}

namespace {
// The settings of a later try: its waits end about when the window does.
ConnectionSettings boundedBy(const ConnectionSettings& settings,
                             std::chrono::milliseconds left) {
  ConnectionSettings bounded = settings;
  bounded.connectTimeout = boundWithin(settings.connectTimeout, left);
  bounded.readTimeout = boundWithin(settings.readTimeout, left);
  bounded.writeTimeout = boundWithin(settings.writeTimeout, left);
  return bounded;
}
}  // namespace

Attempt connectAndRun(const char* operation, ConnectionNotice notice,
                      Retry retry, const Statement& statement, Waits waits) {
  using Clock = std::chrono::steady_clock;
  Attempt attempt;
  const ConnectionSettings& settings = connectionSettings();
  const auto start = Clock::now();
  const unsigned connectBound = connectBoundInForce(settings);
  const auto window = anotherTryWindow(connectBound, settings.readTimeout);
  const auto bound = operationBound(connectBound, settings.readTimeout);
  Try current;
  // Whether the write may be stored although no try has said so.
  bool unknown = false;
  // How long after the start a try may begin: the window, until a try lost
  // its connection with the write perhaps stored; then the operation's
  // bound, when that is longer (none: only kMostTries ends the tries).
  auto openFor = [&]() -> std::chrono::milliseconds {
    if (!unknown) return window;
    if (bound.count() == 0) return std::chrono::hours(24);
    return std::max(bound, window);
  };
  for (;; ++current.number) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        openFor() - (Clock::now() - start));
    // Whatever the last try left open on the server goes before the next
    // try may need it.
    attempt.connection.handle.reset();
    // A connect can take as long as its bound: the screen goes first.
    flushOutput();
    attempt.connection = openOperationConnection(
        current.number == 1 ? settings : boundedBy(settings, left), waits);
    MYSQL* handle = attempt.connection.handle.get();
    FailedAt where = FailedAt::connect;
    const char* step = operation;
    ClientError error;
    current.keyed = Keyed::yes;
    if (attempt.connection.connected) {
      if (attempt.reached == Reached::nothing) {
        writeNotice(notice);
        // The statement may wait on the server: the notice is on the
        // screen before it.
        flushOutput();
        attempt.reached = Reached::connected;
      }
      const StepEnd end = statement(handle, error, current);
      if (end.state == StepEnd::State::done) {
        attempt.reached = Reached::done;
        return attempt;
      }
      step = end.step;
      where = FailedAt::statement;
    }
    if (error.number == 0) error = clientError(handle);

    bool again = handle && worthAnotherTry(where, error.number);
    if (retry == Retry::once) {
      again = again && current.number == 1 && Clock::now() - start < window;
    } else {
      const bool lost = outcomeUnknown(where, error.number);
      // A server's answer other than a passing refusal settles it: the
      // write would have been refused alike the first time.
      if (lost)
        unknown = true;
      else if (where == FailedAt::statement && !again)
        unknown = false;
      if (lost) current.earlier = Earlier::answerLost;
      again = handle && (lost || (again && (current.number == 1 || unknown ||
                                            worthTryingUntilTheWindowCloses(
                                                where, error.number))));
      // Sent again, a write without a key could be stored twice.
      if (lost && current.keyed == Keyed::no) again = false;
      again =
          again && current.number < kMostTries &&
          Clock::now() - start + pauseBeforeTry(current.number + 1) < openFor();
    }
    if (!again && unknown)
      logFailure(step, attempt.connection.destination, error, settings,
                 "outcome unknown");
    else
      logFailure(step, attempt.connection.destination, error, settings);
    if (!again) return attempt;
    if (retry == Retry::untilTheWindowCloses)
      std::this_thread::sleep_for(pauseBeforeTry(current.number + 1));
  }
}

bool runOperation(const Outcome& outcome, const Work& work) {
  const Outcome* failed = &outcome;
  Attempt attempt = connectAndRun(
      outcome.operation, outcome.notice, Retry::untilTheWindowCloses,
      [&](MYSQL* handle, ClientError& error, Try& current) {
        const WorkEnd end = work(handle, error, current);
        if (end.state == StepEnd::State::done) return StepEnd::done();
        failed = end.failed;
        return StepEnd::failedAt(failed->operation);
      });
  switch (attempt.reached) {
    case Reached::done:
      message(outcome.success);
      return true;
    case Reached::connected:
      message(failed->failure);
      return false;
    case Reached::nothing:
      if (!outcome.silentWithoutConnection) message(failed->failure);
      return false;
  }
  return false;
}

}  // namespace intercom::console
