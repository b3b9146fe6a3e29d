// Faults and pauses that the tests ask for through INTERCOM_TEST_* variables.
// They exist only in a build configured with INTERCOM_TEST_HOOKS (on with the
// tests, off in the package); elsewhere every hook is nothing.
#pragma once

#include <cstdlib>
#include <optional>

namespace intercom::board::test_hooks {

// The whole number in the variable `name`; nothing when it is unset or the
// hooks are not built. Read once per call site: keep it in a static.
inline std::optional<long> number(const char* name) {
#ifdef INTERCOM_TEST_HOOKS
  if (const char* text = std::getenv(name))
    return std::strtol(text, nullptr, 10);
#endif
  (void)name;
  return std::nullopt;
}

}  // namespace intercom::board::test_hooks
