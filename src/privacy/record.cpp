/*
 * Gathers one person's data from the database into a PersonRecord. readRecord opens a read-only
 * snapshot, then asks information_schema which tables and columns the account sees, and that
 * layout decides which later queries run and what they select. The reads build on each other:
 * names found in the account, room, exit and history rows serve to find muster entries by name as
 * well as by id. The first failing statement stops the reading, and no partial record is returned.
 */
#include "record.h"

#include <map>
#include <set>

namespace intercom::privacy {

namespace {

// What the account sees of a table: its columns; none when it sees nothing
// of it.
using Layout = std::map<std::string, std::set<std::string>>;

// A column the layout lacks is selected as the literal NULL, so the row keeps its width and the
// positions read with at() stay valid. Without registro in sala the list becomes "usuario,
// hora_entrada, NULL, ...".
std::string columnOr(const Layout& layout, const std::string& table,
                     const std::string& column) {
  const auto found = layout.find(table);
  return found != layout.end() && found->second.count(column) ? column : "NULL";
}

std::string text(const Field& field) { return field.value_or(""); }

}  // namespace

// Uses the same five tests as holdsAnything(), so the list is empty exactly when that is false;
// erasures count in neither. recordPage looks each name up in a map with at(), which throws on a
// missing key, so a new kind has to be added there too.
std::vector<std::string> PersonRecord::kinds() const {
  std::vector<std::string> held;
  if (account) held.push_back("account");
  if (!inRoom.empty()) held.push_back("in_room_now");
  if (!exits.empty()) held.push_back("exits");
  if (!history.empty()) held.push_back("history");
  if (!musters.empty()) held.push_back("musters");
  return held;
}

std::optional<PersonRecord> readRecord(Session& db, int id, std::string& error,
                                       unsigned& code) {
  const std::string who = std::to_string(id);
  bool ok = true;
  // After the first failure ok stays false: further calls send nothing and return no rows, so the
  // loops over them run zero times.
  const auto read = [&](const std::string& sql) {
    Rows rows;
    if (ok && !db.rows(sql, rows)) {
      ok = false;
      code = db.error();
      error = db.errorText();
    }
    return rows;
  };
  // One snapshot for every read, and no write even through a procedure.
  std::vector<Rows> ignored;
  // The session setting outlasts the COMMIT at the end, so later transactions on this connection
  // are read-only too.
  if (!db.run("SET SESSION TRANSACTION READ ONLY", ignored) ||
      !db.run("START TRANSACTION READ ONLY, WITH CONSISTENT SNAPSHOT",
              ignored)) {
    code = db.error();
    error = db.errorText();
    return std::nullopt;
  }
  PersonRecord record;
  record.id = id;
  Layout layout;
  // information_schema lists only the columns the account has some privilege on, so a table
  // missing from the layout is either absent or not granted.
  for (const Row& row :
       read("SELECT TABLE_NAME, LOWER(COLUMN_NAME) FROM information_schema."
            "COLUMNS WHERE TABLE_SCHEMA = DATABASE()"))
    layout[text(row.at(0))].insert(text(row.at(1)));
  for (const char* table : {"usuario", "sala", "sala_saida"})
    if (!layout.count(table)) {
      error = std::string("this account cannot read ") + table +
              ": export reads through the read-only account "
              "(scripts/create-account.sh --privacy-reader)";
      code = 1142;
      return std::nullopt;
    }
  for (const Row& row : read("SELECT UTC_TIMESTAMP(6)"))
    record.asOf = isoInstant(text(row.at(0)));
  for (const Row& row : read("SELECT nome, email, CPF, celular FROM usuario "
                             "WHERE id = " +
                             who + " LIMIT 1"))
    record.account = Account{row.at(0), row.at(1), row.at(2), row.at(3)};
  const auto roomRows = [&](const std::string& table, const char* hour) {
    std::vector<RoomRow> rows;
    // The text "NULL" doubles as the mark of a missing registro: there is then nothing to order
    // by, and the clause is dropped.
    const std::string number = columnOr(layout, table, "registro");
    for (const Row& row :
         read("SELECT usuario, " + std::string(hour) + ", " + number + ", " +
              columnOr(layout, table, "registrado_em_utc") + " FROM " + table +
              " WHERE id = " + who +
              (number == "NULL" ? "" : " ORDER BY registro")))
      rows.push_back({row.at(0), row.at(1), row.at(2),
                      row.at(3) ? Field(isoInstant(*row.at(3))) : Field()});
    return rows;
  };
  record.inRoom = roomRows("sala", "hora_entrada");
  record.exits = roomRows("sala_saida", "horario_saida");
  if (layout.count("sala_historico")) {
    for (const Row& row :
         read("SELECT evento, registro, tipo, usuario, hora, em_utc FROM "
              "sala_historico WHERE id = " +
              who + " ORDER BY evento"))
      record.history.push_back({text(row.at(0)), text(row.at(1)),
                                text(row.at(2)), row.at(3), row.at(4),
                                isoInstant(text(row.at(5)))});
  } else {
    // Lets the output tell a kind of data this database lacks from one with no rows for the
    // person.
    record.notKept.push_back("history");
  }
  if (layout.count("chamada_evento")) {
    // On a muster's roster by id; added at the assembly point under one of
    // the names the person is known by here.
    std::set<std::string> names;
    if (record.account && record.account->name)
      names.insert(*record.account->name);
    for (const auto& rows : {record.inRoom, record.exits})
      for (const RoomRow& row : rows)
        if (row.name) names.insert(*row.name);
    for (const HistoryEvent& event : record.history)
      if (event.name) names.insert(*event.name);
    // FALSE keeps the OR below valid when no name is known, since an empty IN list is a syntax
    // error. With two names the loop leaves "IN (a, b, " and the last two characters give way to
    // the closing bracket.
    std::string byName = "FALSE";
    if (!names.empty()) {
      byName = "p.tipo = 'adicao' AND p.nome IN (";
      for (const std::string& name : names) byName += textLiteral(name) + ", ";
      byName.replace(byName.size() - 2, 2, ")");
    }
    // p is the person's own row and i the start of the muster. The left join keeps an entry whose
    // muster has no inicio row, with kind and start null; the closing time is the earliest
    // encerramento, or null.
    for (const Row& row :
         read("SELECT p.chamada, p.pessoa, p.tipo, i.modalidade, i.em_utc, "
              "(SELECT MIN(e.em_utc) FROM chamada_evento e WHERE e.chamada = "
              "p.chamada AND e.tipo = 'encerramento'), p.nome, p.desde_utc "
              "FROM chamada_evento p LEFT JOIN chamada_evento i ON i.chamada = "
              "p.chamada AND i.tipo = 'inicio' WHERE (p.tipo = 'pessoa' AND "
              "p.id = " +
              who + ") OR (" + byName +
              ") ORDER BY p.chamada, "
              "p.pessoa")) {
      MusterEntry entry;
      entry.muster = text(row.at(0));
      entry.person = text(row.at(1));
      entry.added = row.at(2) == std::string("adicao");
      entry.kind = row.at(3);
      const auto iso = [](const Field& f) {
        return f ? Field(isoInstant(*f)) : Field();
      };
      entry.startedAt = iso(row.at(4));
      entry.closedAt = iso(row.at(5));
      entry.name = row.at(6);
      entry.since = iso(row.at(7));
      // A query inside the loop over another one works because Session::run has already fetched
      // the outer rows in full.
      for (const Row& mark :
           read("SELECT tipo, situacao, por, em_utc FROM chamada_evento WHERE "
                "chamada = " +
                entry.muster + " AND pessoa = " + entry.person +
                " AND tipo IN ('marca', 'adicao') ORDER BY passo"))
        entry.marks.push_back({text(mark.at(0)), mark.at(1), mark.at(2),
                               isoInstant(text(mark.at(3)))});
      record.musters.push_back(std::move(entry));
    }
  } else {
    record.notKept.push_back("musters");
  }
  if (layout.count("privacidade_registro")) {
    for (const Row& row :
         read("SELECT evento, tipo, em_utc, motivo FROM privacidade_registro "
              "WHERE id = " +
              who + " ORDER BY evento"))
      record.erasures.push_back({text(row.at(0)), text(row.at(1)),
                                 isoInstant(text(row.at(2))), row.at(3)});
  }
  // Sent through read, so it is skipped after a failure, and its own failure also discards the
  // record.
  read("COMMIT");
  if (!ok) return std::nullopt;
  return record;
}

}  // namespace intercom::privacy
