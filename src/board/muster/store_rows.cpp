/*
 * Turns muster actions into rows of chamada_evento and back. On the way in, RowInsert grows one
 * SQL text and its parameters side by side, sends them whenever a statement is full, and needs a
 * last send() for what is left over. On the way out, rows come in step and line order and are
 * folded into actions, a start taking in its roster rows. A failed query is told apart from an
 * empty answer.
 */
#include "muster/store_rows.h"

#include <atomic>
#include <map>

#include "common/failure.h"
#include "common/iso_time.h"
#include "common/key_hex.h"

namespace intercom::board {

namespace {

using Param = BoardConnection::Param;

// Rows in one statement: each takes 16 of its 65,535 placeholders.
constexpr size_t kStatementRows = 1000;

// The columns stand in the order of addRow's Column enum, and kRow has a placeholder for each of
// the 16, so the three change together. At 1000 rows a statement takes 16,000 placeholders.
constexpr char kInsert[] =
    "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, pessoa, "
    "id, nome, desde_utc, situacao, modalidade, nota, lista_em_utc, por, "
    "endereco, em_utc) VALUES ";
constexpr char kRow[] = "(UNHEX(?), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// actionsOfRows reads these by position, from 0 for the key to 14 for em_utc, so a new column
// belongs at the end.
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

// NULL, text that does not start with a number and a number too large for long long all give
// nothing. stoll stops at the first non-digit: "12x" reads as 12.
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

// The actions of one muster as its rows read back, in order: a start with
// the roster under its key, then one action per row.
std::vector<MusterAction> actionsOfRows(
    long long muster, const std::vector<std::vector<Field>>& rows) {
  std::vector<MusterAction> actions;
  for (const auto& f : rows) {
    const std::string type = f.at(3).value_or("");
    if (type == "pessoa") {
      // A roster row belongs to the last action built, so it is dropped when that is no start.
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
    // Later actions carry the key of the first one read, which is the start's when the rows are
    // whole; a start carries its own, whatever came before it.
    if (!actions.empty()) action.musterKey = actions.front().key;
    if (action.type == ActionType::start) action.musterKey = action.key;
    actions.push_back(std::move(action));
  }
  return actions;
}

}  // namespace

bool notSetUp(unsigned error) {
  return error == 1146 || error == 1054 || error == 1142 || error == 1143;
}

// A start with 1500 people makes 1501 rows: the 1000th sends a statement, and the other 501 wait
// for a full one or for send(). A false return leaves the action's remaining rows unadded.
bool RowInsert::add(const MusterAction& action, long long muster) {
  const size_t rows =
      action.type == ActionType::start ? 1 + action.roster.size() : 1;
  for (size_t line = 0; line < rows; ++line) {
    addRow(action, muster, line);
    if (rows_ == kStatementRows && !send()) return false;
  }
  return true;
}

// Row `line` of `action` (0: the action's own; a start's roster from 1), in
// the columns of kInsert.
void RowInsert::addRow(const MusterAction& action, long long muster,
                       size_t line) {
  enum Column { kKey, kLine, kMuster, kStep, kType, kPerson, kId, kName,
                kSince, kStatus, kKind, kNote, kAsOf, kBy, kAddress, kAt,
                kColumnCount };
  sql_ += rows_ == 0 ? kInsert : ", ";
  sql_ += kRow;
  ++rows_;
  const size_t at = params_.size();
  // The new parameters start as NULL, so the switch below sets only what its type uses. The
  // pointer is taken after the resize, which may move the whole vector.
  params_.resize(at + kColumnCount, nullptr);
  Param* row = &params_[at];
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

bool RowInsert::send() {
  if (rows_ == 0) return true;
  const bool ok = db_.query(sql_, params_, [](const std::vector<Field>&) {});
  // Emptied after a failure too: a caller that tries again must add the rows again. rows_ at 0
  // also makes the next addRow open a new INSERT.
  sql_.clear();
  params_.clear();
  rows_ = 0;
  return ok;
}

std::optional<long long> storedAs(BoardConnection& db,
                                  const core::WriteKey& key) {
  std::optional<long long> found;
  bool ok = db.query(
      "SELECT chamada FROM chamada_evento WHERE chave = UNHEX(?) AND linha = 0",
      {hexOf(key)},
      [&](const std::vector<Field>& f) { found = numberOf(f.at(0)); });
  if (!ok) return std::nullopt;
  return found.value_or(0);
}

bool readHighest(BoardConnection& db, long long& highest) {
  highest = 0;
  const BoardConnection::Param top = kMaxMusterNumber;
  // Rows of numbers no board gives (written by hand, or forged) are passed
  // over, and said once: they must not decide the next number.
  std::optional<long long> low, high;
  if (!db.query("SELECT MIN(chamada), MAX(chamada) FROM chamada_evento",
                [&](const std::vector<Field>& f) {
                  low = numberOf(f.at(0));
                  high = numberOf(f.at(1));
                }))
    return false;
  // The flag lasts as long as the process, and exchange lets one caller report even when several
  // get here together. It is tested last, so an ordinary read does not use it up.
  static std::atomic<bool> said{false};
  if (((low && *low < 1) || (high && *high > kMaxMusterNumber)) &&
      !said.exchange(true))
    reportFailure(
        "chamada_evento has rows of muster numbers no board gives (from "
        "%lld to %lld; a board's are 1 to %lld): passed over when numbering "
        "musters",
        low.value_or(0), high.value_or(0), kMaxMusterNumber);
  if (!db.query("SELECT COALESCE(MAX(chamada), 0) FROM chamada_evento WHERE "
                "chamada BETWEEN 1 AND ?",
                {top}, [&](const std::vector<Field>& f) {
                  highest = numberOf(f.at(0)).value_or(0);
                }))
    return false;
  // Below the top, the number after the greatest in use is free. At the top, highest becomes the
  // lowest number in use with a free one after it: with 1, 2, 3, 5 and the top in use it is 3, as
  // 4 is free. With the top alone in use it is 0.
  if (highest < kMaxMusterNumber) return true;
  // Taken up to the last number: the next is the first free one.
  return db.query(
      "SELECT COALESCE(MIN(a.chamada), 0) FROM chamada_evento a WHERE "
      "a.chamada BETWEEN 1 AND ? AND NOT EXISTS (SELECT 1 FROM "
      "chamada_evento b WHERE b.chamada = a.chamada + 1)",
      {BoardConnection::Param(kMaxMusterNumber - 1)},
      [&](const std::vector<Field>& f) {
        highest = numberOf(f.at(0)).value_or(0);
      });
}

bool readMusterActions(BoardConnection& db, long long muster,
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

// The first query lists the musters, the second counts their people. `rows` is added to, not
// cleared, and its first and last entries bound the second query, so it must come in empty.
bool readMusterList(BoardConnection& db, size_t limit,
                    std::vector<MusterListRow>& rows) {
  std::map<long long, size_t> at;  // row of each muster
  bool ok = db.query(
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
        at[row.id] = rows.size();
        rows.push_back(std::move(row));
      });
  // Each person's status is their latest row's.
  if (ok && !rows.empty())
    ok = db.query(
        "SELECT chamada, situacao, COUNT(*) FROM (SELECT chamada, "
        "situacao, ROW_NUMBER() OVER (PARTITION BY chamada, pessoa ORDER "
        "BY passo DESC, evento DESC) AS r FROM chamada_evento WHERE "
        "chamada BETWEEN ? AND ? AND tipo IN ('pessoa', 'marca', "
        "'adicao')) x WHERE r = 1 GROUP BY chamada, situacao",
        {rows.back().id, rows.front().id}, [&](const std::vector<Field>& f) {
          // Someone on the roster at step 1 and marked at step 4 counts once, under the mark's
          // status. The range of numbers may take in musters that are not listed, which are passed
          // over here.
          const auto found = at.find(numberOf(f.at(0)).value_or(0));
          const auto status = statusFromName(f.at(1).value_or(""));
          if (found == at.end() || !status) return;
          rows[found->second].counts[static_cast<size_t>(*status)] =
              static_cast<int>(numberOf(f.at(2)).value_or(0));
        });
  return ok;
}

// Each step runs only if the one before succeeded. With no open muster the last is skipped, the
// answer is still true and `open` stays as it came; with several, the one with the greatest
// inicio_de is read.
bool readRecovery(BoardConnection& db, long long& maxId,
                  std::vector<MusterAction>& open) {
  std::optional<long long> openId;
  return readHighest(db, maxId) &&
         db.query(
             "SELECT s.chamada FROM chamada_evento s WHERE s.inicio_de "
             "BETWEEN 1 AND ? AND NOT EXISTS (SELECT 1 FROM chamada_evento c WHERE "
             "c.chamada = s.chamada AND c.tipo = 'encerramento') ORDER BY "
             "s.inicio_de DESC LIMIT 1",
             {BoardConnection::Param(kMaxMusterNumber)},
             [&](const std::vector<Field>& f) {
               openId = numberOf(f.at(0));
             }) &&
         (!openId || readMusterActions(db, *openId, open));
}

}  // namespace intercom::board
