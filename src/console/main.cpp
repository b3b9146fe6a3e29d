// The intercom console: settings and arguments, then the menu loop.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include "menu.h"
#include "screen/console.h"
#include "setup/arguments.h"
#include "store/database.h"

int main(int argc, char* argv[]) {
  using namespace intercom::console;
  // A screen nobody reads any more ends the console with status 1 (see
  // flushOutput). The client library ignores SIGPIPE from the first
  // operation on anyway; ignoring it from the start makes a closed pipe end
  // the console the same way whenever it happens.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connect of the client library sleeps for 1 us while the TCP
  // connect completes; with the kernel's default timer slack of 50 us that
  // sleep lasts 60 to 75 us, a sixth of a room entry. The console has no
  // timer whose slack would save anything.
  prctl(PR_SET_TIMERSLACK, 1UL);
  if (std::optional<int> status = answerArguments(argc, argv)) return *status;
  if (!useSettingsFromEnvironment()) return 2;
  OperatorInput input(STDIN_FILENO);
  setFlushing(Flushing::beforeWaits);
  int status = runMenu(input);
  flushOutput();
  return status;
}
