#include "muster/ledger/ledger.h"

#include <algorithm>

#include "common/failure.h"

namespace intercom::board {

Ledger::Ledger(boost::asio::any_io_executor io, core::ConnectionSettings db,
               std::optional<JournalFile> journal,
               const JournalContents& contents, MusterEvents::Announce announce,
               std::chrono::milliseconds eventEvery,
               std::chrono::milliseconds retryEvery,
               std::chrono::milliseconds stuckAfter)
    : later_(io),
      events_(io, eventEvery, committed_, unstored_, std::move(announce),
              [this] { forgetClosed(); }) {
  restore(contents);
  // Each report of the journal's writer and the store comes back to the
  // I/O thread as one step of an action's path.
  if (journal)
    journal_ = std::make_unique<JournalWriter>(
        std::move(*journal),
        [this, post = later_.poster()](JournalReport report) {
          post([this, report = std::move(report)] {
            if (report.ok)
              onDisk(report.through);
            else
              journalFailed(report.error);
          });
        });
  MusterStore::Events events;
  // Without a journal the database is where a write becomes safe.
  if (journal_)
    events.stored = [this, post = later_.poster()](std::uint64_t through) {
      post([this, through] { inDatabase(through); });
    };
  else
    events.stored = [this, post = later_.poster()](std::uint64_t through) {
      post([this, through] { safeInDatabase(through); });
    };
  events.failed = [this, post = later_.poster()](std::uint64_t,
                                                 std::string why) {
    post([this, why = std::move(why)] { storeFailed(why); });
  };
  events.renumbered = [this, post = later_.poster()](core::WriteKey key,
                                                     long long id) {
    post([this, key, id] { renumbered(key, id); });
  };
  store_ = std::make_unique<MusterStore>(std::move(db), journal_ != nullptr,
                                         std::move(events), retryEvery,
                                         stuckAfter);
  // What the journal holds and the database may not: in order, again; the
  // keys make a second copy harmless.
  for (const ActionPtr& action : contents.actions)
    if (action->seq > contents.storedThrough) store_->write(action);
  recovery_.emplace(
      io, *store_, journal_ != nullptr, retryEvery,
      [this](MusterStore::Recovery found) { adopt(std::move(found)); });
  recovery_->read();
  compact();
}

Ledger::~Ledger() {
  // The threads first: nothing they post may find this half gone.
  store_.reset();
  journal_.reset();
}

void Ledger::restore(const JournalContents& contents) {
  for (const ActionPtr& action : contents.actions) {
    committed_.apply(*action, renamed_);
    if (action->seq > contents.storedThrough)
      unstored_.add(action->seq, action->musterKey.bytes);
  }
  working_ = committed_;
  seq_ = contents.lastSeq;
  nextId_ = contents.nextId;
  journaled_ = contents.actions.size();
  if (const Muster* open = committed_.openMuster()) events_.setOpening(*open);
}

long long Ledger::nextId() {
  // Past the last number the board gives (a database full to it): from the
  // first again, which the store moves to the next free one.
  if (!validMusterNumber(nextId_)) nextId_ = 1;
  return nextId_++;
}

bool Ledger::writable(Done& done) {
  if (recovery_->current()) return true;
  done(jsonError(http::status::service_unavailable,
                 recovery_->everCurrent()
                     ? "the database does not answer, and this board "
                       "keeps no journal (--state-dir): nothing can be "
                       "recorded until it does"
                     : "the database has not been read yet, and this "
                       "board keeps no journal (--state-dir)"));
  recovery_->read();
  return false;
}

void Ledger::take(MusterAction action, Done done, http::status status) {
  auto shared = std::make_shared<const MusterAction>(std::move(action));
  working_.apply(*shared, renamed_);
  tentative_.push_back({shared, std::move(done), status});
  if (journal_)
    journal_->append(journalLine(*shared) + "\n", shared->seq);
  else
    store_->write(shared);
}

void Ledger::onDisk(std::uint64_t through) {
  std::vector<Tentative> ready = commit(through);
  for (const Tentative& taken : ready) {
    unstored_.add(taken.action->seq, taken.action->musterKey.bytes);
    ++journaled_;
    store_->write(taken.action);
  }
  answer(ready);
}

void Ledger::inDatabase(std::uint64_t through) {
  for (const KeyBytes& key : unstored_.stored(through))
    if (const auto muster = committed_.musters.find(key);
        muster != committed_.musters.end())
      events_.changed(muster->second);
  journal_->append(storedLine(through) + "\n", 0);
  compact();
}

void Ledger::compact() {
  if (!journal_ || journaled_ == 0 || !unstored_.empty() ||
      !tentative_.empty() || committed_.open || working_.open)
    return;
  journal_->replace(floorLine(nextId_, seq_) + "\n");
  journaled_ = 0;
}

void Ledger::safeInDatabase(std::uint64_t through) {
  std::vector<Tentative> ready = commit(through);
  answer(ready);
}

void Ledger::journalFailed(const std::string& why) {
  std::deque<Tentative> failed = takeBack();
  journal_->resume();
  refuse(failed, why);
}

void Ledger::storeFailed(const std::string& why) {
  std::deque<Tentative> failed = takeBack();
  store_->resume(seq_);
  // The last write may be stored or not: the database says.
  recovery_->doubt();
  refuse(failed, why);
}

// The actions up to `through`, safe now, become what the board shows.
std::vector<Ledger::Tentative> Ledger::commit(std::uint64_t through) {
  std::vector<Tentative> ready;
  while (!tentative_.empty() && tentative_.front().action->seq <= through) {
    ready.push_back(std::move(tentative_.front()));
    tentative_.pop_front();
  }
  for (const Tentative& taken : ready) {
    committed_.apply(*taken.action, renamed_);
    events_.changed(committed_.musters.at(taken.action->musterKey.bytes));
  }
  return ready;
}

void Ledger::answer(std::vector<Tentative>& ready) {
  for (Tentative& taken : ready)
    taken.done(sharedReply(taken.status, events_.document(committed_.musters.at(
                                             taken.action->musterKey.bytes))));
}

// What was not made safe did not happen: the board holds what is safe.
std::deque<Ledger::Tentative> Ledger::takeBack() {
  working_ = committed_;
  std::deque<Tentative> failed;
  failed.swap(tentative_);
  return failed;
}

void Ledger::refuse(std::deque<Tentative>& failed, const std::string& why) {
  for (Tentative& taken : failed)
    taken.done(jsonError(http::status::service_unavailable, why));
}

void Ledger::renumbered(const core::WriteKey& key, long long id) {
  if (!validMusterNumber(id)) return;
  renamed_[key.bytes] = id;
  nextId_ = std::max(nextId_, id + 1);
  const auto found = committed_.musters.find(key.bytes);
  const long long before =
      found == committed_.musters.end() ? 0 : found->second.id();
  for (Book* book : {&committed_, &working_})
    if (const auto muster = book->musters.find(key.bytes);
        muster != book->musters.end())
      muster->second.renumber(id);
  if (before == 0 || before == id) return;
  reportFailure(
      "muster %lld is muster %lld now: the database had a muster %lld "
      "already",
      before, id, before);
  if (journal_) journal_->append(renumberLine(before, id) + "\n", 0);
  events_.forget(key.bytes);
  events_.changed(found->second);
}

void Ledger::adopt(MusterStore::Recovery found) {
  if (validMusterNumber(found.maxId + 1) && found.maxId + 1 > nextId_) {
    nextId_ = found.maxId + 1;
    if (journal_) journal_->append(floorLine(nextId_, seq_) + "\n", 0);
  }
  std::optional<Muster> open = rebuild(std::move(found.open));
  if (journal_) {
    // The journal is newer than the database; a muster open there that the
    // board does not know (one from a run without a journal) is taken only
    // if the board has none open.
    if (!open || committed_.musters.count(open->key().bytes)) return;
    if (working_.openMuster() || !tentative_.empty()) {
      reportFailure(
          "the database has muster %lld open too; this board holds another",
          open->id());
      return;
    }
  } else {
    // What the database holds is what the board holds.
    committed_ = Book();
  }
  if (open) {
    const KeyBytes key = open->key().bytes;
    committed_.musters.insert_or_assign(key, std::move(*open));
    committed_.open = key;
    events_.changed(committed_.musters.at(key));
  }
  working_ = committed_;
  if (!committed_.open) events_.noneOpen();
}

void Ledger::forgetClosed() {
  // Read from the database when asked; the latest stays, for its report.
  if (!tentative_.empty()) return;
  long long latest = 0;
  for (const auto& [key, muster] : committed_.musters)
    if (!muster.open()) latest = std::max(latest, muster.id());
  for (auto it = committed_.musters.begin(); it != committed_.musters.end();) {
    const Muster& muster = it->second;
    if (muster.open() || unstored_.pending(it->first) > 0 ||
        muster.id() == latest) {
      ++it;
      continue;
    }
    working_.musters.erase(it->first);
    events_.forget(it->first);
    it = committed_.musters.erase(it);
  }
}

}  // namespace intercom::board
