#include "muster/muster_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/failure.h"
#include "common/test_hooks.h"

namespace intercom::board {

namespace {

constexpr char kJournalName[] = "musters.journal";

Descriptor openInFolder(int folder, const char* name, int flags) {
  // A link in the journal's place is never followed: the board writes its
  // own file, not one a link points to.
  return Descriptor(
      openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<JournalFile> openJournal(const std::string& dir,
                                       JournalContents& contents,
                                       std::string& warning,
                                       std::string& error) {
  const std::string where = "the state folder " + dir;
  struct stat folderStat {};
  if (stat(dir.c_str(), &folderStat) != 0) {
    error = where + " cannot be used: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(folderStat.st_mode)) {
    error = where + " is not a folder";
    return std::nullopt;
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    error = where + " is not writable: " + std::strerror(errno);
    return std::nullopt;
  }
  JournalFile file;
  file.path = dir + "/" + kJournalName;
  file.folder = Descriptor(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (file.folder.get() < 0 || fstat(file.folder.get(), &folderStat) != 0) {
    error = where + " cannot be opened: " + std::strerror(errno);
    return std::nullopt;
  }
  // Whoever else may write in the folder could put a link where the
  // journal goes, or take its file away: the folder is the board's alone.
  if (folderStat.st_uid != geteuid()) {
    error = where + " belongs to another user (uid " +
            std::to_string(folderStat.st_uid) + "); give it to the board's";
    return std::nullopt;
  }
  if (folderStat.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(folderStat.st_mode & 07777));
    error = where + " may be written by others (mode " + mode +
            "); make it 0700";
    return std::nullopt;
  }
  if (flock(file.folder.get(), LOCK_EX | LOCK_NB) != 0) {
    error = where + " is in use by another board (or cannot be locked: " +
            std::strerror(errno) + ")";
    return std::nullopt;
  }
  bool created = false;
  file.file = openInFolder(file.folder.get(), kJournalName, O_RDWR | O_APPEND);
  if (file.file.get() < 0 && errno == ENOENT) {
    file.file = openInFolder(file.folder.get(), kJournalName,
                             O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    created = true;
  }
  if (file.file.get() < 0) {
    error = "cannot open " + file.path + ": " +
            (errno == ELOOP ? std::string("it is a symbolic link")
                            : std::strerror(errno));
    return std::nullopt;
  }
  struct stat journalStat {};
  if (fstat(file.file.get(), &journalStat) != 0 ||
      !S_ISREG(journalStat.st_mode)) {
    error = file.path + " is not a regular file";
    return std::nullopt;
  }
  // The new file's name on disk, before anything in it is answered.
  if (created && fsync(file.folder.get()) != 0) {
    error = "cannot sync " + where + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = pread(file.file.get(), buffer, sizeof buffer,
                            static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + file.path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, size_t(n));
  }
  const size_t whole = bytes.rfind('\n') == std::string::npos
                           ? 0
                           : bytes.rfind('\n') + 1;
  if (whole < bytes.size()) {
    // Written in one write with its line end and synced before the answer:
    // a line without its end was never answered.
    warning = file.path + ": its last line was cut short (" +
              std::to_string(bytes.size() - whole) +
              " bytes, an action never answered); dropped";
    if (ftruncate(file.file.get(), static_cast<off_t>(whole)) != 0 ||
        fdatasync(file.file.get()) != 0) {
      error = "cannot cut " + file.path + " back to its last whole line: " +
              std::strerror(errno);
      return std::nullopt;
    }
    bytes.resize(whole);
  }
  std::string why;
  if (const size_t bad = readJournalLines(bytes, contents, why)) {
    error = file.path + " line " + std::to_string(bad) + ": " + why +
            "; move the file away to start without it";
    return std::nullopt;
  }
  if (!contents.ignored.empty())
    warning += (warning.empty() ? "" : "; ") + file.path + ": " +
               contents.ignored + ": ignored";
  file.size = static_cast<long long>(bytes.size());
  return file;
}

JournalWriter::JournalWriter(JournalFile file, Report report)
    : file_(std::move(file)),
      report_(std::move(report)),
      worker_(Worker<Queue>::AtStop::finish, [this] { run(); }) {}

JournalWriter::~JournalWriter() = default;

void JournalWriter::append(std::string lines, std::uint64_t through) {
  worker_.with([&](Queue& queue) {
    queue.push_back({Kind::append, std::move(lines), through});
  });
}

void JournalWriter::resume() {
  worker_.with([](Queue& queue) { queue.push_back({Kind::resume, {}, 0}); });
}

void JournalWriter::replace(std::string content) {
  worker_.with([&](Queue& queue) {
    queue.push_back({Kind::replace, std::move(content), 0});
  });
}

void JournalWriter::run() {
  for (;;) {
    // All that came while the last write went on, written together.
    Queue items;
    if (!worker_.awaitQueued([&](Queue& queue) { items.swap(queue); })) return;
    std::string text;
    std::uint64_t through = 0;
    const auto flush = [&] {
      if (text.empty()) return;
      JournalReport report;
      report.through = through;
      if (broken_) {
        report.ok = false;
        report.error = "the journal " + file_.path + " cannot be written";
      } else {
        report.ok = write(text, through > 0, report.error);
        if (!report.ok) dropping_ = true;
      }
      if (through > 0 || !report.ok) report_(std::move(report));
      text.clear();
      through = 0;
    };
    for (Item& item : items) {
      switch (item.kind) {
        case Kind::append:
          if (dropping_) break;
          text += item.text;
          through = std::max(through, item.through);
          break;
        case Kind::resume:
          flush();
          dropping_ = false;
          break;
        case Kind::replace:
          flush();
          if (!dropping_ && !broken_) rewrite(item.text);
          break;
      }
    }
    flush();
  }
}

bool JournalWriter::write(const std::string& text, bool sync,
                          std::string& error) {
  const int fd = file_.file.get();
  if (writeAll(fd, text.data(), text.size()) && (!sync || syncActions(fd))) {
    file_.size += static_cast<long long>(text.size());
    return true;
  }
  error = "cannot write the journal " + file_.path + ": " +
          std::strerror(errno);
  // What went in of the lines goes out again: the board answers them as
  // failed, so a restart must not find them.
  if (ftruncate(fd, static_cast<off_t>(file_.size)) != 0 || fdatasync(fd) != 0)
    broken_ = true;
  return false;
}

bool JournalWriter::syncActions(int fd) {
  // The tests' failing disk: INTERCOM_TEST_JOURNAL_SYNCS=N lets the first N
  // syncs of actions through and fails every later one.
  static const std::optional<long> good =
      test_hooks::number("INTERCOM_TEST_JOURNAL_SYNCS");
  if (good && syncs_++ >= *good) {
    errno = EIO;
    return false;
  }
  return fdatasync(fd) == 0;
}

void JournalWriter::rewrite(const std::string& content) {
  const int folder = file_.folder.get();
  const std::string fresh = std::string(kJournalName) + ".new";
  // What a crash left there goes, a link as a link: its target is
  // untouched, and the new file is the board's own.
  if (unlinkat(folder, fresh.c_str(), 0) != 0 && errno != ENOENT) {
    reportFailure("cannot shorten %s: %s/%s cannot go: %s", file_.path.c_str(),
                  file_.path.c_str(), ".new", std::strerror(errno));
    return;
  }
  Descriptor out = openInFolder(folder, fresh.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL);
  const bool written = out.get() >= 0 &&
                       writeAll(out.get(), content.data(), content.size()) &&
                       fsync(out.get()) == 0;
  out = Descriptor();
  if (!written || renameat(folder, fresh.c_str(), folder, kJournalName) != 0) {
    // The old journal stays, whole: it only keeps growing.
    const int why = errno;
    unlinkat(folder, fresh.c_str(), 0);
    reportFailure("cannot shorten %s: %s", file_.path.c_str(),
                  std::strerror(why));
    return;
  }
  // The rename on disk before anything is appended: a crash must not bring
  // back the old file under the name and lose what went into the new one.
  if (fsync(folder) != 0)
    reportFailure("cannot sync the folder of %s: %s", file_.path.c_str(),
                  std::strerror(errno));
  Descriptor reopened = openInFolder(folder, kJournalName, O_RDWR | O_APPEND);
  if (reopened.get() < 0) {
    broken_ = true;
    reportFailure("cannot open %s again: %s", file_.path.c_str(),
                  std::strerror(errno));
    return;
  }
  file_.file = std::move(reopened);
  file_.size = static_cast<long long>(content.size());
}

}  // namespace intercom::board
