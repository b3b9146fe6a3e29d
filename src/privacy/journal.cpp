/*
 * Takes over the journal of a board that is not running, replaces one person's name in the actions
 * held in memory, and puts a rewritten file in the old one's place. take() must come first and
 * yields the object; erase() changes only memory and notes in `changed_` whether anything differs;
 * write() does nothing unless that flag is set. The folder's lock decides whether the journal may
 * be taken at all.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "session.h"

namespace intercom::privacy {

namespace {

// Whether another process holds the folder's lock, the one a board takes
// for as long as it runs.
bool lockedByAnother(const std::string& dir) {
  const board::Descriptor folder(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened counts as not locked; take() then goes on to openJournal, which
  // can report what is wrong with it.
  if (folder.get() < 0) return false;
  if (flock(folder.get(), LOCK_EX | LOCK_NB) == 0) return false;
  // Only EWOULDBLOCK means that another holder has the lock; other flock failures are not taken
  // for a running board.
  return errno == EWOULDBLOCK;
}

}  // namespace

std::optional<Journal> Journal::take(const std::string& dir, bool& inUse,
                                     std::string& error) {
  inUse = lockedByAnother(dir);
  if (inUse) {
    error = "the state folder " + dir +
            " is in use by a board that is running (it holds the journal's "
            "lock)";
    return std::nullopt;
  }
  // A folder without a journal holds nothing to erase; opening it as the
  // board does would leave an empty journal of ours there, which a board
  // running as another user could not open.
  struct stat info {};
  const std::string path = dir + "/musters.journal";
  // The order matters: S_ISDIR reads `info` before the second stat reuses it. Only ENOENT counts
  // as no journal, so a path that fails otherwise still goes to openJournal.
  if (stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // Only the path is set, for path() to report. With no actions erase() changes nothing, so
    // write() returns before it would use the file's descriptors.
    board::JournalFile none;
    none.path = path;
    return Journal(std::move(none), board::JournalContents{});
  }
  board::JournalContents contents;
  std::string warning;
  std::optional<board::JournalFile> file =
      board::openJournal(dir, contents, warning, error);
  if (!file) {
    // A board that took the folder in the meantime.
    inUse = lockedByAnother(dir);
    return std::nullopt;
  }
  return Journal(std::move(*file), std::move(contents));
}

size_t Journal::erase(long long id, std::set<std::string> names, bool keepId) {
  // All rosters are read for names before any action changes, because a person added by name in
  // one action may be known by id only through another's roster.
  for (const board::ActionPtr& action : contents_.actions)
    for (const board::RosterEntry& person : action->roster)
      if (person.id == id && person.name) names.insert(*person.name);
  // Without this, people already renamed would match again and be counted as changed on every run.
  names.erase(kNeutralName);
  size_t changed = 0;
  for (board::ActionPtr& action : contents_.actions) {
    // The changes go into a copy, which replaces the shared action only when something was
    // touched.
    auto copy = std::make_shared<board::MusterAction>(*action);
    bool touched = false;
    for (board::RosterEntry& person : copy->roster) {
      if (person.id != id) continue;
      // An entry without a name also differs from the neutral one and receives it. With `keepId`,
      // a second run finds the neutral name and touches nothing.
      if (person.name != std::string(kNeutralName)) {
        person.name = kNeutralName;
        touched = true;
      }
      if (!keepId) {
        person.id.reset();
        touched = true;
      }
    }
    if (copy->type == board::ActionType::add && names.count(copy->name)) {
      copy->name = kNeutralName;
      touched = true;
    }
    if (!touched) continue;
    action = std::move(copy);
    ++changed;
  }
  changed_ = changed_ || changed > 0;
  return changed;
}

bool Journal::write(std::string& error) {
  if (!changed_) return true;
  std::string content;
  for (const board::ActionPtr& action : contents_.actions)
    content += board::journalLine(*action) + "\n";
  if (contents_.storedThrough > 0)
    content += board::storedLine(contents_.storedThrough) + "\n";
  content += board::floorLine(contents_.nextId, contents_.lastSeq) + "\n";
  const std::string fresh = file_.path + ".erasing";
  const board::Descriptor out(
      ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // errno is put into the message before unlink can overwrite it.
  const auto fail = [&](const std::string& what) {
    error = what + " " + fresh + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  };
  if (out.get() < 0) return fail("cannot create");
  // The board's own file: its owner (the service's user) and mode stay.
  struct stat journal {};
  // Owner and mode are set before any content is written. The mask 07777 keeps the permission bits
  // of st_mode and drops the file type.
  if (fstat(file_.file.get(), &journal) != 0 ||
      fchown(out.get(), journal.st_uid, journal.st_gid) != 0 ||
      fchmod(out.get(), journal.st_mode & 07777) != 0)
    return fail("cannot give the journal's owner and mode to");
  if (!board::writeAll(out.get(), content.data(), content.size()) || fsync(out.get()) != 0)
    return fail("cannot write");
  if (std::rename(fresh.c_str(), file_.path.c_str()) != 0)
    return fail("cannot rename");
  // The new journal is already in place here and `fresh` no longer exists, so this does not go
  // through fail(). `changed_` stays set, so another write() would do the work again.
  if (fsync(file_.folder.get()) != 0) {
    error =
        "cannot sync the folder of " + file_.path + ": " + std::strerror(errno);
    return false;
  }
  changed_ = false;
  return true;
}

}  // namespace intercom::privacy
