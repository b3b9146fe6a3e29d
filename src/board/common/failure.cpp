/*
 * Formats a message of any length and writes it as one line to descriptor 2, going on after a
 * partial write.
 */
#include "common/failure.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace intercom::board {

void reportFailure(const char* format, ...) {
  std::string line = "intercom-board: ";
  va_list args;
  va_start(args, format);
  // Measuring uses up `args`, so the real formatting needs a copy.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    const size_t prefix = line.size();
    // One byte more for vsnprintf's terminating zero, cut off again below.
    line.resize(prefix + size_t(length) + 1);
    std::vsnprintf(line.data() + prefix, size_t(length) + 1, format, again);
    line.resize(prefix + size_t(length));
  }
  va_end(again);
  line += '\n';
  for (size_t done = 0; done < line.size();) {
    const ssize_t wrote = ::write(2, line.data() + done, line.size() - done);
    if (wrote <= 0) break;
    done += size_t(wrote);
  }
}

}  // namespace intercom::board
