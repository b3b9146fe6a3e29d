// The journal's lines: each a line of JSON, made from what the board did and
// read back at start. An action's line holds all of the action; between
// them, lines say which actions the database holds, a muster's new number
// and the floor for the next number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "muster/muster.h"

namespace intercom::board {

// What the journal holds, read at start.
struct JournalContents {
  std::vector<ActionPtr> actions;   // in order, with the numbers they have now
  std::uint64_t storedThrough = 0;  // the database holds every action to here
  long long nextId = 1;             // no muster number below this is free
  std::uint64_t lastSeq = 0;
  // The lines of numbers no board writes (a "next" past the last number, a
  // "stored" past the last action...), passed over; empty when none.
  std::string ignored;
};

// The lines, without their line end.
std::string journalLine(const MusterAction& action);
std::string storedLine(std::uint64_t through);
std::string renumberLine(long long from, long long to);
std::string floorLine(long long nextId, std::uint64_t lastSeq);

// Reads the journal's lines (each ended by '\n') into `contents`; the number
// of the first line that is not a journal line, with why in `why`, or 0
// when all are.
size_t readJournalLines(const std::string& bytes, JournalContents& contents,
                        std::string& why);

}  // namespace intercom::board
