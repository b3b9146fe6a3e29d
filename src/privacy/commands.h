// The three commands of intercom-privacy. Each writes what it did to `out`
// and why it could not to `err`, and returns the exit status (Status).
#pragma once

#include <ostream>

#include "options.h"
#include "settings.h"

namespace intercom::privacy {

int retain(const Command& command, const core::ConnectionSettings& settings,
           std::ostream& out, std::ostream& err);
int erase(const Command& command, const core::ConnectionSettings& settings,
          std::ostream& out, std::ostream& err);
int exportRecord(const Command& command,
                 const core::ConnectionSettings& settings, std::ostream& out,
                 std::ostream& err);

// What a refusal of the privacy procedures means for the site, as a line
// for `err`, and the status it gives.
int refused(const std::string& what, unsigned error, const std::string& text,
            std::ostream& err);

}  // namespace intercom::privacy
