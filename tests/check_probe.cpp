// Runs the connection check on its own, with the console's settings from the
// environment, so that a test can watch a whole process: its screen, whether
// it goes on afterwards, and its exit status.
#include <cstdio>
#include <string>

#include "console.h"
#include "database.h"

int main() {
  std::string error;
  auto settings = loadConnectionSettings(error);
  if (!settings) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  useConnectionSettings(*settings);
  inicializaMySQL();
  message("check returned");
  return 0;
}
