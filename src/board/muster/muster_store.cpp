/*
 * Takes muster actions and reads from other threads into one shared Pending, and lets a single
 * worker thread with its own connection carry them out. An action stays in the write queue until
 * it is committed or found already stored, so a failed try loses nothing and the order holds. A
 * batch goes as one transaction; when a key in it is a duplicate, its actions go one at a time,
 * and a muster whose number is taken gets another. Results come back through the events and the
 * reads' callbacks.
 */
#include "muster/muster_store.h"

#include "common/failure.h"
#include "db/board_connection.h"

namespace intercom::board {

namespace {

using Clock = std::chrono::steady_clock;

// Actions written in one transaction.
constexpr size_t kBatchActions = 256;

}  // namespace

// worker_ is the last member, so it is destroyed first: run() never sees the other fields gone.
MusterStore::MusterStore(core::ConnectionSettings settings, bool keepTrying,
                         Events events, std::chrono::milliseconds retryEvery,
                         std::chrono::milliseconds stuckAfter)
    : settings_(std::move(settings)),
      keepTrying_(keepTrying),
      events_(std::move(events)),
      retryEvery_(retryEvery),
      stuckAfter_(stuckAfter),
      worker_(Thread::AtStop::drop, [this] { run(); }) {}

MusterStore::~MusterStore() = default;

void MusterStore::write(ActionPtr action) {
  worker_.with(
      [&](Pending& pending) { pending.writes.push_back(std::move(action)); });
}

// Counts on seq rising along the queue: with 5, 6 and 7 waiting and `through` 6, the loop drops 5
// and 6 and stops at 7, which came after the failure was told.
void MusterStore::resume(std::uint64_t through) {
  worker_.with([&](Pending& pending) {
    while (!pending.writes.empty() && pending.writes.front()->seq <= through)
      pending.writes.pop_front();
    pending.held = false;
  });
}

MusterStore::Backlog MusterStore::backlog() {
  Backlog backlog = worker_.with([](const Pending& pending) {
    return Backlog{pending.writes.size(), pending.failingSince};
  });
  // Worked out on the copy, outside the lock. Exactly `stuckAfter_` already counts as stuck.
  backlog.stuck = backlog.failingSince &&
                  Clock::now() - *backlog.failingSince >= stuckAfter_;
  return backlog;
}

void MusterStore::queueRead(std::function<void(BoardConnection&)> read,
                            bool first) {
  worker_.with([&](Pending& pending) {
    (first ? pending.firstReads : pending.reads).push_back(std::move(read));
  });
}

void MusterStore::readMuster(long long id,
                             std::function<void(MusterRead)> done) {
  queueRead([id, done = std::move(done)](BoardConnection& db) {
    MusterRead read;
    read.ok = readMusterActions(db, id, read.actions);
    done(std::move(read));
  });
}

void MusterStore::list(size_t limit, std::function<void(ListRead)> done) {
  queueRead([limit, done = std::move(done)](BoardConnection& db) {
    ListRead read;
    read.ok = readMusterList(db, limit, read.rows);
    done(std::move(read));
  });
}

// Goes into firstReads, ahead of writes already waiting. The lambda runs on the store's thread, so
// explainOnce() may touch `explained_` without a lock.
void MusterStore::recover(std::function<void(Recovery)> done) {
  queueRead(
      [this, done = std::move(done)](BoardConnection& db) {
        Recovery recovery;
        recovery.ok = readRecovery(db, recovery.maxId, recovery.open);
        if (!recovery.ok) explainOnce(db);
        done(std::move(recovery));
      },
      true);
}

// Each pass does one read or one batch, chosen under the lock and carried out without it, so
// callers of write() never wait for the database.
void MusterStore::run() {
  BoardConnection db(settings_, "board muster store");
  db.answersWith(kDuplicate);
  for (;;) {
    std::function<void(BoardConnection&)> read;
    std::vector<ActionPtr> batch;
    // The read at start first, then writes: a marshal's mark waits for no
    // viewer's list. Reads go while the writes wait for their next try.
    const auto writeDue = [](const Pending& pending) {
      return !pending.writes.empty() && !pending.held &&
             pending.retryAt <= Clock::now();
    };
    // Tells the worker when to wake: at once, at the next try, or not until something changes.
    // Held writes give kNever, so they are not retried in a loop while reads still go.
    const auto due = [&](const Pending& pending) {
      if (!pending.firstReads.empty() || writeDue(pending) ||
          !pending.reads.empty())
        return Thread::kNow;
      if (!pending.writes.empty() && !pending.held) return pending.retryAt;
      return Thread::kNever;
    };
    const auto take = [&](Pending& pending) {
      if (!pending.firstReads.empty()) {
        read = std::move(pending.firstReads.front());
        pending.firstReads.pop_front();
      } else if (writeDue(pending)) {
        // Copied, not moved: the actions stay queued for a retry and for backlog() to count. With
        // 600 waiting, the batches are 256, 256 and 88.
        for (size_t i = 0; i < pending.writes.size() && i < kBatchActions; ++i)
          batch.push_back(pending.writes[i]);
      } else {
        // Taken without a check for empty: `due` found something to do, and the branches above
        // ruled out the rest.
        read = std::move(pending.reads.front());
        pending.reads.pop_front();
      }
    };
    if (!worker_.await(due, take)) return;
    if (read) {
      read(db);
      continue;
    }
    // A connection lost on the way is tried once more at once, on a fresh
    // one: the keys tell what the first try stored.
    const bool ok = writeBatch(db, batch) || writeBatch(db, batch);
    const std::uint64_t last = batch.back()->seq;
    if (ok) {
      // Actions queued while the batch was being written have a higher seq, so they stay.
      worker_.with([&](Pending& pending) {
        while (!pending.writes.empty() && pending.writes.front()->seq <= last)
          pending.writes.pop_front();
        pending.failingSince.reset();
      });
      tellStuck(true, 0);
      events_.stored(last);
      continue;
    }
    explainOnce(db);
    if (keepTrying_) {
      // failingSince keeps the first failure while retryAt moves on: with tries failing at 0, 5
      // and 10 s and a retry every 5 s, it stays at 0 and the next try is at 15 s.
      worker_.with([&](Pending& pending) {
        const Clock::time_point now = Clock::now();
        if (!pending.failingSince) pending.failingSince = now;
        pending.retryAt = now + retryEvery_;
      });
      tellStuck(false, db.lastError());
      continue;
    }
    // Fails the whole queue, not just the batch: with 300 waiting and 256 tried, `through` is the
    // 300th. Setting `held` under the same lock means that an action queued later has a higher seq
    // and survives resume().
    const std::uint64_t through = worker_.with([](Pending& pending) {
      pending.held = true;
      return pending.writes.back()->seq;
    });
    events_.failed(through,
                   "the database cannot store it now, and this board keeps "
                   "no journal (--state-dir)");
  }
}

void MusterStore::tellStuck(bool stored, unsigned error) {
  if (stored) {
    if (toldStuck_)
      reportFailure("the musters' writes are stored in the database again");
    toldStuck_ = false;
    return;
  }
  const Backlog now = backlog();
  if (toldStuck_ || !now.stuck) return;
  toldStuck_ = true;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      Clock::now() - *now.failingSince);
  reportFailure(
      "%zu muster actions wait for the database, which has refused them for "
      "%lld s (error %u): they are safe in the journal; /healthz answers 503 "
      "until they are stored",
      now.writes, static_cast<long long>(seconds.count()), error);
}

// Other errors return before `explained_` is set, so they don't use up the one message.
void MusterStore::explainOnce(BoardConnection& db) {
  if (explained_ || !notSetUp(db.lastError())) return;
  explained_ = true;
  reportFailure(
      "the musters cannot be kept in the database (error %u): run "
      "db/migrate-add-chamada-evento.sql, then db/board-account.sql "
      "(scripts/create-account.sh --board)",
      db.lastError());
}

// The database's number of the action's muster; nothing when it could not
// be asked.
std::optional<long long> MusterStore::musterNumber(BoardConnection& db,
                                                   const MusterAction& action) {
  // Looked up before action.muster, which still holds the board's number after a renumbering.
  const auto known = numbers_.find(action.musterKey.bytes);
  if (known != numbers_.end()) return known->second;
  if (action.type == ActionType::start) return action.muster;
  // After a restart: where the start went tells.
  const std::optional<long long> found = storedAs(db, action.musterKey);
  if (!found) return std::nullopt;
  // Zero means that no start is stored under this key, so the board's number stands for now and is
  // not remembered.
  if (*found == 0) return action.muster;
  numbers_[action.musterKey.bytes] = *found;
  if (*found != action.muster) events_.renumbered(action.musterKey, *found);
  return *found;
}

bool MusterStore::writeBatch(BoardConnection& db,
                             const std::vector<ActionPtr>& batch) {
  // A mark batched with its own start also gets the board's number here. If that number is taken,
  // the insert fails as a duplicate and writeOne() settles both in order.
  std::vector<long long> numbers;
  for (const ActionPtr& action : batch) {
    const std::optional<long long> number = musterNumber(db, *action);
    if (!number) return false;
    numbers.push_back(*number);
  }
  const auto ignore = [](const std::vector<Field>&) {};
  if (!db.query("START TRANSACTION", ignore)) return false;
  RowInsert insert(db);
  bool ok = true;
  for (size_t i = 0; ok && i < batch.size(); ++i)
    ok = insert.add(*batch[i], numbers[i]);
  ok = ok && insert.send();
  if (!ok) {
    if (db.lastError() != kDuplicate) return false;
    // Some of them are there already: one at a time finds which.
    db.query("ROLLBACK", ignore);
    // Each commits by itself. If one fails midway, the next try finds the earlier ones by their
    // keys.
    for (const ActionPtr& action : batch)
      if (!writeOne(db, *action)) return false;
    return true;
  }
  if (!db.query("COMMIT", ignore)) return false;
  // Remembered only after the commit, so a batch that failed leaves no number behind.
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i]->type == ActionType::start)
      numbers_[batch[i]->key.bytes] = numbers[i];
  return true;
}

// A duplicate can mean two things: the action's own key is stored already, which counts as
// success, or a start's number is taken. storedAs() tells them apart.
bool MusterStore::writeOne(BoardConnection& db, const MusterAction& action) {
  const auto ignore = [](const std::vector<Field>&) {};
  const bool start = action.type == ActionType::start;
  // A start whose number another muster took gets the next free one; a few
  // rounds, in case another board takes that one meanwhile.
  for (int round = 0; round < 4; ++round) {
    // Asked again each round, because the last one may have put a new number in `numbers_`.
    const std::optional<long long> number = musterNumber(db, action);
    if (!number) return false;
    RowInsert insert(db);
    if (db.query("START TRANSACTION", ignore) && insert.add(action, *number) &&
        insert.send() && db.query("COMMIT", ignore)) {
      if (start) {
        numbers_[action.key.bytes] = *number;
        if (*number != action.muster)
          events_.renumbered(action.musterKey, *number);
      }
      return true;
    }
    if (db.lastError() != kDuplicate) return false;
    db.query("ROLLBACK", ignore);
    const std::optional<long long> stored = storedAs(db, action.key);
    if (!stored) return false;
    if (*stored != 0) {
      if (start) {
        numbers_[action.key.bytes] = *stored;
        if (*stored != action.muster)
          events_.renumbered(action.musterKey, *stored);
      }
      return true;
    }
    // Only a start can take another number; other actions must keep their muster's.
    if (!start) return false;
    // Above every number the database has, and every number this board
    // has given to a muster still on its way here.
    long long inDatabase = 0;
    if (!readHighest(db, inDatabase)) return false;
    // With 12 in the database, 14 waiting and 13 in `numbers_`, the start gets 15.
    long long highest = inDatabase;
    worker_.with([&](const Pending& pending) {
      for (const ActionPtr& waiting : pending.writes)
        highest = std::max(highest, waiting->muster);
    });
    for (const auto& [key, number] : numbers_) highest = std::max(highest, number);
    // No further than the last number: then the database's first free one.
    numbers_[action.key.bytes] =
        validMusterNumber(highest + 1) ? highest + 1 : inDatabase + 1;
  }
  // Counts as a failed try. The last number chosen stays in `numbers_`, so the next try begins
  // with it.
  return false;
}

}  // namespace intercom::board
