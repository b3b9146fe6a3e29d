/*
 * Reads the present room, the exits, a past room and the last day's occupancy through a
 * BoardConnection. The lists of people share readPeople, while the past room and the starting
 * count of the occupancy share presentAt, so both mean the same by being present. A failed query
 * gives nullopt, which callers must tell from an empty list: that is a good read of no rows.
 */
#include "room_reads.h"

namespace {

// Fields are taken by position, so each statement must select five columns in the order of
// PersonRow. Exits put horario_saida fourth, where the room has its entry time. Rows gathered
// before a failure are thrown away.
std::optional<std::vector<PersonRow>> readPeople(BoardConnection& db,
                                                 const std::string& sql) {
  std::vector<PersonRow> rows;
  const bool ok = db.query(sql, [&](const std::vector<Field>& f) {
    rows.push_back({f.at(0), f.at(1), f.at(2), f.at(3), f.at(4)});
  });
  if (!ok) return std::nullopt;
  return rows;
}

// The entries up to `instant` (an SQL expression) not removed by then.
std::string presentAt(const std::string& columns, const std::string& instant) {
  // Both bounds include the instant: someone who entered at 10:00:00 and was removed at 10:30:00
  // is present at 10:00:00 and at 10:29:59, but not at 10:30:00.
  return "SELECT " + columns +
         " FROM sala_historico e WHERE e.tipo = 'entrada' AND e.em_utc <= " +
         instant +
         " AND NOT EXISTS (SELECT 1 FROM sala_historico r WHERE r.registro = "
         "e.registro AND r.tipo = 'remocao' AND r.em_utc <= " +
         instant + ")";
}

std::string quoted(const std::string& instant) {
  // Only texts databaseFromIso made get here: digits, '-', ' ', ':' and '.'.
  return "'" + instant + "'";
}

}  // namespace

std::optional<std::string> readChangeKey(BoardConnection& db) {
  std::optional<std::string> key;
  const bool ok = db.query(
      "SELECT (SELECT MAX(evento) FROM sala_historico), (SELECT COUNT(*) FROM "
      "sala), (SELECT MAX(registro) FROM sala), (SELECT MAX(registro) FROM "
      "sala_saida)",
      [&](const std::vector<Field>& f) {
        key = std::string();
        // An empty table's MAX is NULL and shows as "-". Last event 120, three rows up to number
        // 57 and no exits give "120/3/57/-/"; the slashes keep 12 and 3 apart from 1 and 23.
        for (const Field& value : f) *key += (value ? *value : "-") + "/";
      });
  if (!ok || !key) return std::nullopt;
  return key;
}

std::optional<std::vector<PersonRow>> readRoom(BoardConnection& db) {
  return readPeople(db,
                    "SELECT registro, id, usuario, hora_entrada, "
                    "registrado_em_utc FROM sala ORDER BY registro");
}

std::optional<std::vector<PersonRow>> readExits(BoardConnection& db,
                                                int limit) {
  return readPeople(db,
                    "SELECT registro, id, usuario, horario_saida, "
                    "registrado_em_utc FROM sala_saida ORDER BY registro DESC "
                    "LIMIT " +
                        std::to_string(limit));
}

std::optional<std::vector<PersonRow>> readRoomAt(BoardConnection& db,
                                                 const std::string& instant) {
  return readPeople(db,
                    presentAt("e.registro, e.id, e.usuario, e.hora, e.em_utc",
                              quoted(instant)) +
                        " ORDER BY e.registro");
}

std::optional<Occupancy> readOccupancy(BoardConnection& db) {
  Occupancy occupancy;
  if (!db.query("SELECT UTC_TIMESTAMP(6) - INTERVAL 1 DAY, UTC_TIMESTAMP(6)",
                [&](const std::vector<Field>& f) {
                  occupancy.from = f.at(0).value_or("");
                  occupancy.to = f.at(1).value_or("");
                }) ||
      occupancy.from.empty())
    return std::nullopt;
  // One pair of server times bounds both queries. The count takes events up to and including from,
  // the series those after it, so no event is counted twice or lost between them.
  const std::string from = quoted(occupancy.from), to = quoted(occupancy.to);
  long long count = 0;
  if (!db.query(presentAt("COUNT(*)", from), [&](const std::vector<Field>& f) {
        count = std::stoll(f.at(0).value_or("0"));
      }))
    return std::nullopt;
  occupancy.points.push_back({occupancy.from, count});
  const bool ok = db.query(
      "SELECT tipo, em_utc FROM sala_historico WHERE tipo IN ('entrada', "
      "'remocao') AND em_utc > " +
          from + " AND em_utc <= " + to + " ORDER BY em_utc, evento",
      [&](const std::vector<Field>& f) {
        // The statement lets only two kinds through, so what is not an entry is a removal. From 3
        // people, an entry at 10:00 and then a removal and an entry at 10:05 give the points 3, 4,
        // 4 and the closing 4.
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
