// The console's command line: --help, --version, or nothing at all.
#pragma once

#include <optional>

namespace intercom::console {

// Answers the command line before anything else runs. Returns the exit
// status when the arguments ask for something other than the menu (help,
// version, or a refused argument), nullopt when there are none.
std::optional<int> answerArguments(int argc, const char* const argv[]);

}  // namespace intercom::console
