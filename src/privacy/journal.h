// The board's musters' journal in its state folder (--state-dir), taken
// over for one erasure: locked as the board locks it, read and written with
// the board's own code for its lines, so the board reads back exactly what
// it would have written.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "muster/journal_lines.h"
#include "muster/muster_journal.h"

namespace intercom::privacy {

class Journal {
 public:
  // The journal of `dir`, locked until the object goes. Nothing, with why
  // in `error`, when it cannot be taken; `inUse` then tells a board that
  // runs with the folder (and holds its lock) from a folder that is wrong.
  static std::optional<Journal> take(const std::string& dir, bool& inUse,
                                     std::string& error);

  // The person's name becomes the neutral one in every action that holds
  // it: their entries in a muster's roster (found by id; the id goes too
  // unless `keepId`) and the people added at the assembly point under one
  // of `names` or of the names the roster gave them. The number of actions
  // changed.
  size_t erase(long long id, std::set<std::string> names, bool keepId);
  // Writes the journal anew when erase() changed it: a new file beside it,
  // synced, renamed over it, the folder synced. False, with why, when that
  // failed (the journal then is as it was).
  bool write(std::string& error);
  const std::string& path() const { return file_.path; }

 private:
  Journal(board::JournalFile file, board::JournalContents contents)
      : file_(std::move(file)), contents_(std::move(contents)) {}
  board::JournalFile file_;
  board::JournalContents contents_;
  bool changed_ = false;
};

}  // namespace intercom::privacy
