#include "room/room_reads.h"

#include <algorithm>
#include <deque>

namespace intercom::board {

namespace {

// While anything is missing, how often to look again for a migration.
constexpr auto kLayoutRecheck = std::chrono::seconds(5);

constexpr char kRoomKeysMigration[] =
    "db/migrate-add-room-keys-and-insert-times.sql";
constexpr char kHistoryMigration[] = "db/migrate-add-sala-historico.sql";

// A column or table not there (1054, 1146), or one the account may not
// read (1142, 1143: the history before the board's account was granted it).
bool layoutError(unsigned error) {
  return error == 1054 || error == 1146 || error == 1142 || error == 1143;
}

// The entries up to an instant not removed by then: the statement's two
// `?` both take that instant (database UTC text).
std::string presentAt(const std::string& columns) {
  return "SELECT " + columns +
         " FROM sala_historico e WHERE e.tipo = 'entrada' AND e.em_utc <= ?"
         " AND NOT EXISTS (SELECT 1 FROM sala_historico r WHERE r.registro = "
         "e.registro AND r.tipo = 'remocao' AND r.em_utc <= ?)";
}

// The columns of a PersonRow; NULL where the table has no such column.
std::string personColumns(const TableColumns& table, const char* hour) {
  return std::string(table.registro ? "registro" : "NULL") + ", id, usuario, " +
         hour + ", " + (table.registradoEmUtc ? "registrado_em_utc" : "NULL");
}

PersonRow personOf(const std::vector<Field>& f) {
  return {f.at(0), f.at(1), f.at(2), f.at(3), f.at(4)};
}

// Each field with its length, so that no two different rows read the same.
void appendFields(std::string& key, const std::vector<Field>& fields) {
  for (const Field& value : fields)
    key += value ? std::to_string(value->size()) + ":" + *value : "-";
  key += '\n';
}

}  // namespace

std::vector<std::string> historyMigrations(const Layout& layout) {
  if (layout.history) return {};
  if (!layout.room.registro || !layout.exits.registro)
    return {kRoomKeysMigration, kHistoryMigration};
  return {kHistoryMigration};
}

bool RoomReads::query(const std::string& sql,
                      const BoardConnection::RowHandler& row) {
  if (db_.query(sql, row)) return true;
  if (layoutError(db_.lastError())) stale_ = true;
  return false;
}

bool RoomReads::query(const std::string& sql,
                      const std::vector<BoardConnection::Param>& params,
                      const BoardConnection::RowHandler& row) {
  if (db_.query(sql, params, row)) return true;
  if (layoutError(db_.lastError())) stale_ = true;
  return false;
}

// As the board's account sees it: a table or column it may not read is not
// there for it. information_schema answers for the three tables alone,
// without opening any other.
std::optional<Layout> RoomReads::layout() {
  const auto now = std::chrono::steady_clock::now();
  if (layout_ && !stale_ && db_.connected() &&
      (layout_->complete() || now - foundAt_ < kLayoutRecheck))
    return layout_;
  Layout found;
  const bool ok = db_.query(
      "SELECT TABLE_NAME, LOWER(COLUMN_NAME) FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('sala', "
      "'sala_saida', 'sala_historico')",
      [&](const std::vector<Field>& f) {
        const std::string table = f.at(0).value_or(""),
                          column = f.at(1).value_or("");
        if (table == "sala_historico") found.history = true;
        TableColumns* columns = table == "sala"         ? &found.room
                                : table == "sala_saida" ? &found.exits
                                                        : nullptr;
        if (!columns) return;
        if (column == "registro") columns->registro = true;
        if (column == "registrado_em_utc") columns->registradoEmUtc = true;
      });
  if (!ok) {
    layout_.reset();
    return std::nullopt;
  }
  layout_ = found;
  stale_ = false;
  foundAt_ = now;
  return layout_;
}

// Where a table has its row number, the cheap check of old: the latest
// history event, the room's count and latest number and the exits' latest
// number (which also catch writes made before the history existed). A bare
// table has neither number nor time, so nothing short of its content tells
// a change: the room, a few rows, is read and compared whole (a removal and
// an identical entry moving someone to the end of the console's list
// included). The exits, which grow for ever, are compared by CHECKSUM TABLE,
// which the SELECT-only account may run and which reads them on the server
// alone: it adds up one checksum per row, so any exit added or removed
// changes it; the console only ever adds exits.
std::optional<std::string> RoomReads::changeKey() {
  if (!layout_) return std::nullopt;
  const Layout& layout = *layout_;
  // A layout that changed reads differently: the lists are read again.
  std::string key = {char('0' + layout.room.registro),
                     char('0' + layout.room.registradoEmUtc),
                     char('0' + layout.exits.registro),
                     char('0' + layout.exits.registradoEmUtc),
                     char('0' + layout.history),
                     '\n'};
  std::string counts;
  if (layout.history) counts += ", (SELECT MAX(evento) FROM sala_historico)";
  if (layout.room.registro)
    counts += ", (SELECT COUNT(*) FROM sala), (SELECT MAX(registro) FROM sala)";
  if (layout.exits.registro)
    counts += ", (SELECT MAX(registro) FROM sala_saida)";
  const auto add = [&](const std::vector<Field>& f) { appendFields(key, f); };
  if (!counts.empty() && !query("SELECT " + counts.substr(2), add))
    return std::nullopt;
  if (!layout.room.registro &&
      !query(
          "SELECT " + personColumns(layout.room, "hora_entrada") + " FROM sala",
          add))
    return std::nullopt;
  if (!layout.exits.registro && !query("CHECKSUM TABLE sala_saida", add))
    return std::nullopt;
  return key;
}

std::optional<std::vector<PersonRow>> RoomReads::people(
    const std::string& sql, const std::vector<BoardConnection::Param>& params) {
  std::vector<PersonRow> rows;
  const auto add = [&](const std::vector<Field>& f) {
    rows.push_back(personOf(f));
  };
  if (!(params.empty() ? query(sql, add) : query(sql, params, add)))
    return std::nullopt;
  return rows;
}

// The console lists with SELECT * FROM sala, no ORDER BY: the order of the
// table's clustered index, which is the row number where there is one. A
// bare table has no key, so InnoDB clusters it on a hidden row id that
// grows with every insert: its order is the order of insert, and any full
// scan of it, this one too, reads in that order.
std::optional<std::vector<PersonRow>> RoomReads::room() {
  if (!layout_) return std::nullopt;
  const TableColumns& room = layout_->room;
  return people("SELECT " + personColumns(room, "hora_entrada") + " FROM sala" +
                (room.registro ? " ORDER BY registro" : ""));
}

std::optional<std::vector<PersonRow>> RoomReads::exits(size_t limit) {
  if (!layout_) return std::nullopt;
  const TableColumns& exits = layout_->exits;
  const std::string columns = personColumns(exits, "horario_saida");
  if (exits.registro)
    return people(
        "SELECT " + columns + " FROM sala_saida ORDER BY registro DESC LIMIT ?",
        {static_cast<long long>(limit)});
  // Without a key, newest first is the console's order (the order of
  // insert, as for the room) reversed, and only the client can cut it.
  std::deque<PersonRow> latest;
  if (!query("SELECT " + columns + " FROM sala_saida",
             [&](const std::vector<Field>& f) {
               latest.push_back(personOf(f));
               if (latest.size() > limit) latest.pop_front();
             }))
    return std::nullopt;
  return std::vector<PersonRow>(latest.rbegin(), latest.rend());
}

std::optional<std::vector<PersonRow>> RoomReads::roomAt(
    const std::string& instant) {
  if (!layout_ || !layout_->history) return std::nullopt;
  return people(presentAt("e.registro, e.id, e.usuario, e.hora, e.em_utc") +
                    " ORDER BY e.registro",
                {instant, instant});
}

std::optional<Occupancy> RoomReads::occupancy() {
  if (!layout_ || !layout_->history) return std::nullopt;
  Occupancy occupancy;
  if (!query("SELECT UTC_TIMESTAMP(6) - INTERVAL 1 DAY, UTC_TIMESTAMP(6)",
             [&](const std::vector<Field>& f) {
               occupancy.from = f.at(0).value_or("");
               occupancy.to = f.at(1).value_or("");
             }) ||
      occupancy.from.empty())
    return std::nullopt;
  const std::string &from = occupancy.from, &to = occupancy.to;
  long long count = 0;
  if (!query(presentAt("COUNT(*)"), {from, from},
             [&](const std::vector<Field>& f) {
               count = std::stoll(f.at(0).value_or("0"));
             }))
    return std::nullopt;
  occupancy.points.push_back({occupancy.from, count});
  const bool ok = query(
      "SELECT tipo, em_utc FROM sala_historico WHERE tipo IN ('entrada', "
      "'remocao') AND em_utc > ? AND em_utc <= ? ORDER BY em_utc, evento",
      {from, to},
      [&](const std::vector<Field>& f) {
        count += f.at(0) == std::string("entrada") ? 1 : -1;
        const std::string at = f.at(1).value_or("");
        // Events of one instant make one step.
        if (occupancy.points.back().at == at)
          occupancy.points.back().count = count;
        else
          occupancy.points.push_back({at, count});
      });
  if (!ok) return std::nullopt;
  occupancy.points.push_back({occupancy.to, count});
  return occupancy;
}

}  // namespace intercom::board
