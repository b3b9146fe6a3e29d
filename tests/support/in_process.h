// The console's operations called in the test's own process, as programs
// that embed the console call them: what they write to the screen is
// captured.
#pragma once

#include <string>

#include "screen/console.h"
#include "store/database.h"
#include "support.h"

// Captures what an in-process operation writes to standard output.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
};
