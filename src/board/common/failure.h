// The board's one way to say on standard error what went wrong: one line,
// "intercom-board: " and the text, written whole in one write(2) so that
// lines from several threads never interleave.
#pragma once

namespace intercom::board {

void reportFailure(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace intercom::board
