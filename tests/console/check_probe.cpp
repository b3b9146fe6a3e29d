// Runs the connection check on its own, with the console's settings from the
// environment, so that a test can watch a whole process: its screen, whether
// it goes on afterwards, and its exit status.

#include "screen/console.h"
#include "store/database.h"

int main() {
  using namespace intercom::console;
  if (!useSettingsFromEnvironment()) return 2;
  inicializaMySQL();
  message("check returned");
  return 0;
}
