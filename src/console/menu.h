// The menu loop, apart from main() so that it can be driven with any input.
#pragma once

#include "screen/console.h"

namespace intercom::console {

// Shows the menu and runs selections until 0 or the end of input. Returns the
// exit status: 0, or 1 when the input ended inside a dialogue.
int runMenu(OperatorInput& input);

}  // namespace intercom::console
