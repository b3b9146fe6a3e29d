// The musters' journal in the state folder (--state-dir): its file, and the
// thread that writes it. Each action is a line (journal_lines.h), on disk
// (fdatasync) before its answer goes out, so that a board killed while the
// database is away loses nothing it answered. Once the database holds every
// action and no muster is open, the journal is replaced by one line, the
// floor, so it does not grow with the years.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/worker.h"
#include "muster/journal_lines.h"
#include "muster/muster.h"

namespace intercom::board {

// A file descriptor of its own, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The journal open for appending, its folder locked against a second board.
struct JournalFile {
  std::string path;  // DIR/musters.journal
  Descriptor folder, file;
  long long size = 0;
};

// Writes every byte of `data`, through interrupted and short writes; false
// on an error (errno says which).
bool writeAll(int fd, const char* data, size_t size);

// Opens, locks and reads DIR's journal. Nothing, with the one line that says
// why in `error`, when the folder is missing, not a writable folder, not the
// board's own (another user's, or one others may write in), locked by
// another board, or the journal is not one (a symbolic link is not); a last line cut short (a
// write the board never answered) is dropped, the file cut back to the line
// before, and `warning` says so.
std::optional<JournalFile> openJournal(const std::string& dir,
                                       JournalContents& contents,
                                       std::string& warning,
                                       std::string& error);

struct JournalReport {
  std::uint64_t through = 0;  // the last action of the lines written
  bool ok = true;
  std::string error;  // when not ok
};

// Writes the journal on a thread of its own: the lines that come while one
// write and its fdatasync go on are written together, with one more.
class JournalWriter {
 public:
  // Called on the writer's thread after each write of actions.
  using Report = std::function<void(JournalReport)>;
  JournalWriter(JournalFile file, Report report);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // `lines` end with '\n'; `through` is the seq of the last action in them,
  // 0 for lines that are no actions, which need no fdatasync of their own.
  void append(std::string lines, std::uint64_t through);
  // After a failed write, everything appended before this is dropped: the
  // board took those actions back.
  void resume();
  // The whole journal becomes `content`, once what came before is written.
  void replace(std::string content);

 private:
  enum class Kind { append, resume, replace };
  struct Item {
    Kind kind;
    std::string text;
    std::uint64_t through = 0;
  };
  void run();
  // Writes `text` at the end and syncs it; false (the file as it was) when
  // that failed.
  bool write(const std::string& text, bool sync, std::string& error);
  // fdatasync: the actions on disk, or false with errno saying why.
  bool syncActions(int fd);
  void rewrite(const std::string& content);

  using Queue = std::deque<Item>;
  // Only the writer's thread touches these.
  JournalFile file_;
  Report report_;
  bool dropping_ = false;  // after a failure, until resume()
  bool broken_ = false;    // the file could not be put back: nothing goes
  long syncs_ = 0;
  // What was handed to it is still written when it goes.
  Worker<Queue> worker_;
};

}  // namespace intercom::board
