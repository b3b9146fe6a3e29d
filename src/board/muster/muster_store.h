// The musters in the database (chamada_evento): a thread and connection of
// their own write the actions in the order they were taken, several to a
// transaction, each under its own key, so that a second copy (a try after a
// lost answer, a journal replayed after a restart) is refused and tells the
// store the first one was stored. The same thread reads musters back for
// the API and for a restart.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/worker.h"
#include "muster/muster.h"
#include "muster/store_rows.h"
#include "settings.h"

namespace intercom::board {

class BoardConnection;

class MusterStore {
 public:
  // Each is called on the store's thread.
  struct Events {
    // Every action written up to `through` (its seq) is in the database.
    std::function<void(std::uint64_t through)> stored;
    // Without a journal only: the actions up to `through` could not be
    // written; the store writes nothing more until resume().
    std::function<void(std::uint64_t through, std::string why)> failed;
    // The database already had a muster of the number the board gave the
    // one that `musterKey` starts: it has `id` now.
    std::function<void(core::WriteKey musterKey, long long id)> renumbered;
  };
  // `keepTrying`: a write that fails is tried again every `retryEvery` until
  // it is stored (the board has a journal); otherwise it fails at once. A
  // write refused for longer than `stuckAfter` is said on standard error
  // once, and once more when the database takes it.
  MusterStore(core::ConnectionSettings settings, bool keepTrying, Events events,
              std::chrono::milliseconds retryEvery,
              std::chrono::milliseconds stuckAfter);
  ~MusterStore();
  MusterStore(const MusterStore&) = delete;
  MusterStore& operator=(const MusterStore&) = delete;

  void write(ActionPtr action);
  // After a failure: drops the writes up to `through`, which the board took
  // back, and writes again.
  void resume(std::uint64_t through);

  // Reads; `done` is called on the store's thread. `ok` false: the database
  // could not be read.
  struct MusterRead {
    bool ok = false;
    std::vector<MusterAction> actions;  // none: no such muster
  };
  void readMuster(long long id, std::function<void(MusterRead)> done);
  struct ListRead {
    bool ok = false;
    std::vector<MusterListRow> rows;  // newest first
  };
  void list(size_t limit, std::function<void(ListRead)> done);
  struct Recovery {
    bool ok = false;
    long long maxId = 0;
    std::vector<MusterAction> open;  // the open muster's actions, if any
  };
  void recover(std::function<void(Recovery)> done);

  // Any thread: the writes the database has not taken yet, since when it
  // has refused them (nothing while it takes them, or has not been asked),
  // and whether that is longer than `stuckAfter`.
  struct Backlog {
    size_t writes = 0;
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    bool stuck = false;
  };
  Backlog backlog();

 private:
  using KeyBytes = std::array<unsigned char, 16>;
  // What the store's thread shares with the board's.
  struct Pending {
    std::deque<ActionPtr> writes;  // each stays until it is stored
    std::deque<std::function<void(BoardConnection&)>> reads;
    // The read at start, of what the database already holds, goes before
    // any write: what the board does with the writes' answers depends on it.
    std::deque<std::function<void(BoardConnection&)>> firstReads;
    bool held = false;  // after a failure without a journal, until resume()
    std::chrono::steady_clock::time_point retryAt;
    // The first failure since the database last took a write.
    std::optional<std::chrono::steady_clock::time_point> failingSince;
  };
  using Thread = Worker<Pending>;
  void run();
  // Hands `read` to the store's thread.
  void queueRead(std::function<void(BoardConnection&)> read,
                 bool first = false);
  bool writeBatch(BoardConnection& db, const std::vector<ActionPtr>& batch);
  bool writeOne(BoardConnection& db, const MusterAction& action);
  std::optional<long long> musterNumber(BoardConnection& db,
                                        const MusterAction& action);
  void explainOnce(BoardConnection& db);
  // After each try of the writes: says on standard error when they have
  // been refused past `stuckAfter_`, and when they are taken again.
  void tellStuck(bool stored, unsigned error);

  core::ConnectionSettings settings_;
  bool keepTrying_;
  Events events_;
  std::chrono::milliseconds retryEvery_;
  std::chrono::milliseconds stuckAfter_;
  // Only the store's thread touches these.
  std::map<KeyBytes, long long> numbers_;  // the database's number of each
  bool explained_ = false;
  bool toldStuck_ = false;
  Thread worker_;  // reads and writes not done yet dropped when it goes
};

}  // namespace intercom::board
