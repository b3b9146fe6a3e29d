// intercom-privacy: the site's privacy maintenance (retention, one person's
// erasure, a person's own record), with the console's database settings.
#include <csignal>
#include <iostream>

#include "commands.h"
#include "options.h"
#include "version.h"

int main(int argc, char* argv[]) {
  using namespace intercom::privacy;
  // With SIGPIPE ignored, writing to a closed pipe fails as an ordinary error instead of ending
  // the process, so a command can finish and the check at the end sees it.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  std::optional<Command> command =
      parseCommand(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!command) {
    std::cerr << "intercom-privacy: " << error << "\n" << kUsage;
    return kBadUsage;
  }
  using Kind = Command::Kind;
  // Help and version are answered before any file or setting is read, so they work on a machine
  // that is not set up.
  if (command->kind == Kind::help) {
    std::cout << kUsage;
    return kDone;
  }
  if (command->kind == Kind::version) {
    std::cout << "intercom-privacy " INTERCOM_VERSION "\n";
    return kDone;
  }
  // Only retain uses the periods, so a faulty privacy configuration does not stop an erasure or an
  // export.
  if (command->kind == Kind::retain && !loadConfiguration(*command, error)) {
    std::cerr << "intercom-privacy: " << error << "\n";
    return kBadUsage;
  }
  std::optional<intercom::core::ConnectionSettings> settings =
      intercom::core::loadConnectionSettings(error);
  if (!settings) {
    std::cerr << error << "\n";
    return kBadUsage;
  }
  int status = kDone;
  switch (command->kind) {
    case Kind::retain:
      status = retain(*command, *settings, std::cout, std::cerr);
      break;
    case Kind::erase:
      status = erase(*command, *settings, std::cout, std::cerr);
      break;
    case Kind::exportData:
      status = exportRecord(*command, *settings, std::cout, std::cerr);
      break;
    default:
      break;
  }
  // Buffered output may fail only when flushed. A full disk therefore turns even a successful
  // command into kNotDone.
  std::cout.flush();
  if (!std::cout) return kNotDone;
  return status;
}
