// intercom-privacy export: a person's own record, as JSON on standard output
// and, with --html, as a printable page.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "record.h"

namespace intercom::privacy {

namespace {

// The page holds personal data: a file only its owner reads, written whole
// or not at all.
bool writePage(const std::string& path, const std::string& page,
               std::string& error) {
  // The temporary file lies beside the target, so the rename stays within one folder and replaces
  // the page in a single step.
  const std::string fresh = path + ".tmp";
  const int fd =
      ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + fresh + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // write() may take only part of the page, so `done` moves on by what was accepted. Any failure
  // but an interruption ends the loop with `done` short of the size.
  while (done < page.size()) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The sync comes before the rename, so that the final name does not come to stand for a page
  // still unwritten on disk.
  const bool written = done == page.size() && fsync(fd) == 0;
  // Kept now because close() may overwrite errno; the message below uses it unless the rename was
  // what failed.
  const int why = errno;
  ::close(fd);
  if (!written || ::rename(fresh.c_str(), path.c_str()) != 0) {
    error =
        "cannot write " + path + ": " + std::strerror(written ? errno : why);
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace

int exportRecord(const Command& command,
                 const core::ConnectionSettings& settings, std::ostream& out,
                 std::ostream& err) {
  std::string error;
  std::optional<Session> db = Session::open(settings, error);
  if (!db) {
    err << "intercom-privacy: " << error << "\n";
    return kNotDone;
  }
  unsigned code = 0;
  std::optional<PersonRecord> record = readRecord(*db, command.id, error, code);
  if (!record) {
    err << "intercom-privacy: export " << command.id << ": " << error << "\n";
    // These three numbers are the server's denials for a table, a column and a database: the
    // account's rights must change, so trying again would not help.
    return code == 1142 || code == 1143 || code == 1044 ? kBadUsage : kNotDone;
  }
  // The JSON goes out before the page is tried, so a page that fails still leaves the record on
  // `out`, with kNotDone as the status.
  out << recordJson(*record, command.simple);
  if (!command.htmlFile.empty() &&
      !writePage(command.htmlFile, recordPage(*record, command.simple),
                 error)) {
    err << "intercom-privacy: " << error << "\n";
    return kNotDone;
  }
  return record->holdsAnything() ? kDone : kNothing;
}

}  // namespace intercom::privacy
