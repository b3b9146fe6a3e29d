#include "muster/muster_store.h"

#include <sodium.h>

#include <cstdio>

#include "common/key_hex.h"
#include "db/board_connection.h"
#include "common/iso_time.h"

namespace intercom::board {

namespace {

using Clock = std::chrono::steady_clock;
using Param = BoardConnection::Param;

// Actions written in one transaction, and rows in one statement (each row
// takes 16 of a statement's 65,535 placeholders).
constexpr size_t kBatchActions = 256;
constexpr size_t kStatementRows = 1000;

// A duplicate key: the row, or another muster's start of the same number,
// is there already.
constexpr unsigned kDuplicate = 1062;
// The table or a column is missing, or the account may not use it.
bool notSetUp(unsigned error) {
  return error == 1146 || error == 1054 || error == 1142 || error == 1143;
}

constexpr char kInsert[] =
    "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, pessoa, "
    "id, nome, desde_utc, situacao, modalidade, nota, lista_em_utc, por, "
    "endereco, em_utc) VALUES ";
constexpr char kRow[] = "(UNHEX(?), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kColumns[] =
    "SELECT HEX(chave), linha, passo, tipo, pessoa, id, nome, desde_utc, "
    "situacao, modalidade, nota, lista_em_utc, por, endereco, em_utc FROM "
    "chamada_evento";

Param optionalText(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

Param instant(const std::optional<std::string>& iso) {
  if (!iso) return nullptr;
  if (auto text = databaseFromIso(*iso)) return *text;
  return nullptr;
}

Param number(const std::optional<long long>& value) {
  if (!value) return nullptr;
  return *value;
}

std::optional<long long> numberOf(const Field& field) {
  if (!field) return std::nullopt;
  try {
    return std::stoll(*field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> isoOf(const Field& field) {
  if (!field) return std::nullopt;
  return isoFromDatabase(*field);
}

size_t rowsOf(const MusterAction& action) {
  return action.type == ActionType::start ? 1 + action.roster.size() : 1;
}

// Row `line` of `action` (0: the action's own; a start's roster from 1), in
// the columns of kInsert.
void addRow(std::string& sql, std::vector<Param>& params,
            const MusterAction& action, long long muster, size_t line) {
  enum Column { kKey, kLine, kMuster, kStep, kType, kPerson, kId, kName,
                kSince, kStatus, kKind, kNote, kAsOf, kBy, kAddress, kAt,
                kColumnCount };
  if (!params.empty()) sql += ", ";
  sql += kRow;
  const size_t at = params.size();
  params.resize(at + kColumnCount, nullptr);
  Param* row = &params[at];
  row[kKey] = hexOf(action.key);
  row[kLine] = static_cast<long long>(line);
  row[kMuster] = muster;
  row[kStep] = static_cast<long long>(action.step);
  row[kBy] = action.by;
  row[kAddress] = action.address;
  row[kAt] = instant(action.at);
  switch (action.type) {
    case ActionType::start:
      if (line == 0) {
        row[kType] = std::string("inicio");
        row[kKind] = action.kind;
        row[kNote] = optionalText(action.note);
        row[kAsOf] = instant(action.rosterAsOf);
      } else {
        const RosterEntry& entry = action.roster[line - 1];
        row[kType] = std::string("pessoa");
        row[kPerson] = static_cast<long long>(line);
        row[kId] = number(entry.id);
        row[kName] = optionalText(entry.name);
        row[kSince] = instant(entry.since);
        row[kStatus] = std::string(statusName(MusterStatus::unknown));
      }
      break;
    case ActionType::mark:
    case ActionType::add:
      row[kType] = std::string(action.type == ActionType::mark ? "marca"
                                                              : "adicao");
      row[kPerson] = static_cast<long long>(action.person);
      if (action.type == ActionType::add) row[kName] = action.name;
      row[kStatus] = std::string(statusName(action.status));
      break;
    case ActionType::close:
      row[kType] = std::string("encerramento");
      break;
  }
}

// The actions of one muster as its rows read back, in order: a start with
// the roster under its key, then one action per row.
std::vector<MusterAction> actionsOfRows(
    long long muster, const std::vector<std::vector<Field>>& rows) {
  std::vector<MusterAction> actions;
  for (const auto& f : rows) {
    const std::string type = f.at(3).value_or("");
    if (type == "pessoa") {
      if (actions.empty() || actions.back().type != ActionType::start) continue;
      RosterEntry entry;
      entry.id = numberOf(f.at(5));
      entry.name = f.at(6);
      entry.since = isoOf(f.at(7));
      actions.back().roster.push_back(std::move(entry));
      continue;
    }
    MusterAction action;
    action.key = keyFromHex(f.at(0).value_or("")).value_or(core::WriteKey{});
    action.muster = muster;
    action.step = static_cast<int>(numberOf(f.at(2)).value_or(0));
    action.by = f.at(12).value_or("");
    action.address = f.at(13).value_or("");
    action.at = isoOf(f.at(14)).value_or("");
    if (type == "inicio") {
      action.type = ActionType::start;
      action.kind = f.at(9).value_or("drill");
      action.note = f.at(10);
      action.rosterAsOf = isoOf(f.at(11));
    } else if (type == "marca" || type == "adicao") {
      action.type = type == "marca" ? ActionType::mark : ActionType::add;
      action.person = static_cast<int>(numberOf(f.at(4)).value_or(0));
      action.status = statusFromName(f.at(8).value_or("unknown"))
                          .value_or(MusterStatus::unknown);
      action.name = f.at(6).value_or("");
    } else if (type == "encerramento") {
      action.type = ActionType::close;
    } else {
      continue;
    }
    if (!actions.empty()) action.musterKey = actions.front().key;
    if (action.type == ActionType::start) action.musterKey = action.key;
    actions.push_back(std::move(action));
  }
  return actions;
}

bool readRows(BoardConnection& db, long long muster,
              std::vector<MusterAction>& actions) {
  std::vector<std::vector<Field>> rows;
  if (!db.query(std::string(kColumns) +
                    " WHERE chamada = ? ORDER BY passo, linha, evento",
                {muster},
                [&](const std::vector<Field>& f) { rows.push_back(f); }))
    return false;
  actions = actionsOfRows(muster, rows);
  return true;
}

}  // namespace

MusterStore::MusterStore(core::ConnectionSettings settings, bool keepTrying,
                         Events events, std::chrono::milliseconds retryEvery)
    : settings_(std::move(settings)),
      keepTrying_(keepTrying),
      events_(std::move(events)),
      retryEvery_(retryEvery),
      thread_([this] { run(); }) {}

MusterStore::~MusterStore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MusterStore::write(ActionPtr action) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(std::move(action));
  }
  wake_.notify_one();
}

void MusterStore::resume(std::uint64_t through) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!writes_.empty() && writes_.front()->seq <= through)
      writes_.pop_front();
    held_ = false;
  }
  wake_.notify_one();
}

void MusterStore::readMuster(long long id,
                             std::function<void(MusterRead)> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back([id, done = std::move(done)](BoardConnection& db) {
      MusterRead read;
      read.ok = readRows(db, id, read.actions);
      done(std::move(read));
    });
  }
  wake_.notify_one();
}

void MusterStore::list(size_t limit, std::function<void(ListRead)> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back([limit, done = std::move(done)](BoardConnection& db) {
      ListRead read;
      std::map<long long, size_t> at;  // row of each muster
      read.ok = db.query(
          "SELECT s.chamada, s.modalidade, s.em_utc, c.em_utc FROM "
          "chamada_evento s LEFT JOIN chamada_evento c ON c.chamada = "
          "s.chamada AND c.tipo = 'encerramento' WHERE s.inicio_de IS NOT "
          "NULL ORDER BY s.inicio_de DESC LIMIT ?",
          {static_cast<long long>(limit)}, [&](const std::vector<Field>& f) {
            MusterListRow row;
            row.id = numberOf(f.at(0)).value_or(0);
            if (at.count(row.id)) return;
            row.kind = f.at(1).value_or("");
            row.startedAt = isoOf(f.at(2)).value_or("");
            row.closedAt = isoOf(f.at(3));
            at[row.id] = read.rows.size();
            read.rows.push_back(std::move(row));
          });
      // Each person's status is their latest row's.
      if (read.ok && !read.rows.empty())
        read.ok = db.query(
            "SELECT chamada, situacao, COUNT(*) FROM (SELECT chamada, "
            "situacao, ROW_NUMBER() OVER (PARTITION BY chamada, pessoa ORDER "
            "BY passo DESC, evento DESC) AS r FROM chamada_evento WHERE "
            "chamada BETWEEN ? AND ? AND tipo IN ('pessoa', 'marca', "
            "'adicao')) x WHERE r = 1 GROUP BY chamada, situacao",
            {read.rows.back().id, read.rows.front().id},
            [&](const std::vector<Field>& f) {
              const auto found = at.find(numberOf(f.at(0)).value_or(0));
              const auto status = statusFromName(f.at(1).value_or(""));
              if (found == at.end() || !status) return;
              read.rows[found->second].counts[static_cast<size_t>(*status)] =
                  static_cast<int>(numberOf(f.at(2)).value_or(0));
            });
      done(std::move(read));
    });
  }
  wake_.notify_one();
}

void MusterStore::recover(std::function<void(Recovery)> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back([this, done = std::move(done)](BoardConnection& db) {
      Recovery recovery;
      std::optional<long long> open;
      recovery.ok =
          db.query("SELECT MAX(chamada) FROM chamada_evento",
                   [&](const std::vector<Field>& f) {
                     recovery.maxId = numberOf(f.at(0)).value_or(0);
                   }) &&
          db.query(
              "SELECT s.chamada FROM chamada_evento s WHERE s.inicio_de IS "
              "NOT NULL AND NOT EXISTS (SELECT 1 FROM chamada_evento c WHERE "
              "c.chamada = s.chamada AND c.tipo = 'encerramento') ORDER BY "
              "s.inicio_de DESC LIMIT 1",
              [&](const std::vector<Field>& f) { open = numberOf(f.at(0)); }) &&
          (!open || readRows(db, *open, recovery.open));
      if (!recovery.ok) explainOnce(db);
      done(std::move(recovery));
    });
  }
  wake_.notify_one();
}

void MusterStore::run() {
  BoardConnection db(settings_, "board muster store");
  db.answersWith(kDuplicate);
  for (;;) {
    std::function<void(BoardConnection&)> read;
    std::vector<ActionPtr> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stopping_) return;
        if (!reads_.empty()) break;
        const bool writable = !writes_.empty() && !held_;
        if (writable && Clock::now() >= retryAt_) break;
        if (writable)
          wake_.wait_until(lock, retryAt_);
        else
          wake_.wait(lock);
      }
      if (!reads_.empty()) {
        read = std::move(reads_.front());
        reads_.pop_front();
      } else {
        for (size_t i = 0; i < writes_.size() && i < kBatchActions; ++i)
          batch.push_back(writes_[i]);
      }
    }
    if (read) {
      read(db);
      continue;
    }
    // A connection lost on the way is tried once more at once, on a fresh
    // one: the keys tell what the first try stored.
    const bool ok = writeBatch(db, batch) || writeBatch(db, batch);
    const std::uint64_t last = batch.back()->seq;
    if (ok) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!writes_.empty() && writes_.front()->seq <= last)
          writes_.pop_front();
      }
      events_.stored(last);
      continue;
    }
    explainOnce(db);
    std::uint64_t through = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keepTrying_) {
        retryAt_ = Clock::now() + retryEvery_;
        continue;
      }
      held_ = true;
      through = writes_.back()->seq;
    }
    events_.failed(through,
                   "the database cannot store it now, and this board keeps "
                   "no journal (--state-dir)");
  }
}

void MusterStore::explainOnce(BoardConnection& db) {
  if (explained_ || !notSetUp(db.lastError())) return;
  explained_ = true;
  std::fprintf(stderr,
               "intercom-board: the musters cannot be kept in the database "
               "(error %u): run db/migrate-add-chamada-evento.sql, then "
               "db/board-account.sql (scripts/create-account.sh --board)\n",
               db.lastError());
}

std::optional<long long> MusterStore::storedAs(BoardConnection& db,
                                               const core::WriteKey& key) {
  std::optional<long long> found;
  bool ok = db.query(
      "SELECT chamada FROM chamada_evento WHERE chave = UNHEX(?) AND linha = 0",
      {hexOf(key)},
      [&](const std::vector<Field>& f) { found = numberOf(f.at(0)); });
  if (!ok) return std::nullopt;
  return found.value_or(0);
}

// The database's number of the action's muster; nothing when it could not
// be asked.
std::optional<long long> MusterStore::musterNumber(BoardConnection& db,
                                                   const MusterAction& action) {
  const auto known = numbers_.find(action.musterKey.bytes);
  if (known != numbers_.end()) return known->second;
  if (action.type == ActionType::start) return action.muster;
  // After a restart: where the start went tells.
  const std::optional<long long> found = storedAs(db, action.musterKey);
  if (!found) return std::nullopt;
  if (*found == 0) return action.muster;
  numbers_[action.musterKey.bytes] = *found;
  if (*found != action.muster) events_.renumbered(action.musterKey, *found);
  return *found;
}

bool MusterStore::insert(BoardConnection& db, const MusterAction& action,
                         long long muster, size_t from, size_t to) {
  std::string sql = kInsert;
  std::vector<Param> params;
  for (size_t line = from; line < to; ++line)
    addRow(sql, params, action, muster, line);
  return db.query(sql, params, [](const std::vector<Field>&) {});
}

bool MusterStore::writeBatch(BoardConnection& db,
                             const std::vector<ActionPtr>& batch) {
  std::vector<long long> numbers;
  for (const ActionPtr& action : batch) {
    const std::optional<long long> number = musterNumber(db, *action);
    if (!number) return false;
    numbers.push_back(*number);
  }
  const auto ignore = [](const std::vector<Field>&) {};
  if (!db.query("START TRANSACTION", ignore)) return false;
  std::string sql = kInsert;
  std::vector<Param> params;
  size_t rows = 0;
  const auto flush = [&] {
    if (rows == 0) return true;
    const bool ok = db.query(sql, params, ignore);
    sql = kInsert;
    params.clear();
    rows = 0;
    return ok;
  };
  bool ok = true;
  for (size_t i = 0; ok && i < batch.size(); ++i)
    for (size_t line = 0; ok && line < rowsOf(*batch[i]); ++line) {
      addRow(sql, params, *batch[i], numbers[i], line);
      if (++rows == kStatementRows) ok = flush();
    }
  ok = ok && flush();
  if (!ok) {
    if (db.lastError() != kDuplicate) return false;
    // Some of them are there already: one at a time finds which.
    db.query("ROLLBACK", ignore);
    for (const ActionPtr& action : batch)
      if (!writeOne(db, *action)) return false;
    return true;
  }
  if (!db.query("COMMIT", ignore)) return false;
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i]->type == ActionType::start)
      numbers_[batch[i]->key.bytes] = numbers[i];
  return true;
}

bool MusterStore::writeOne(BoardConnection& db, const MusterAction& action) {
  const auto ignore = [](const std::vector<Field>&) {};
  const bool start = action.type == ActionType::start;
  // A start whose number another muster took gets the next free one; a few
  // rounds, in case another board takes that one meanwhile.
  for (int round = 0; round < 4; ++round) {
    const std::optional<long long> number = musterNumber(db, action);
    if (!number) return false;
    bool ok = db.query("START TRANSACTION", ignore);
    const size_t rows = rowsOf(action);
    for (size_t from = 0; ok && from < rows; from += kStatementRows)
      ok = insert(db, action, *number, from,
                  std::min(rows, from + kStatementRows));
    if (ok && db.query("COMMIT", ignore)) {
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
    if (!start) return false;
    // Above every number the database has, and every number this board
    // has given to a muster still on its way here.
    long long highest = 0;
    if (!db.query("SELECT COALESCE(MAX(chamada), 0) FROM chamada_evento",
                  [&](const std::vector<Field>& f) {
                    highest = numberOf(f.at(0)).value_or(0);
                  }))
      return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const ActionPtr& waiting : writes_)
        highest = std::max(highest, waiting->muster);
    }
    for (const auto& [key, number] : numbers_) highest = std::max(highest, number);
    numbers_[action.key.bytes] = highest + 1;
  }
  return false;
}

}  // namespace intercom::board
