// The statements that read the room: each names its columns (never the
// e-mail address, CPF or mobile number, and never a position in SELECT *).
// They are chosen by the database's layout: the bare tables (sala and
// sala_saida with their first three columns) are all every database has;
// the migrations in db/ added a row number and an insert time to each, then
// the history.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/board_connection.h"
#include "room/documents.h"

namespace intercom::board {

struct TableColumns {
  bool registro = false;         // the row's number, in order of insert
  bool registradoEmUtc = false;  // the server's time of the insert
};

// What the board's account sees of the room tables.
struct Layout {
  TableColumns room, exits;  // sala, sala_saida
  bool history = false;      // sala_historico
  bool complete() const {
    return room.registro && room.registradoEmUtc && exits.registro &&
           exits.registradoEmUtc && history;
  }
};

// The migrations that bring the history to a database of `layout`, in the
// order to run them; none when it has the history.
std::vector<std::string> historyMigrations(const Layout& layout);

struct Occupancy {
  std::string from, to;  // database UTC texts, the server's clock
  std::vector<OccupancyPoint> points;
};

// The reads of one connection, on its thread.
class RoomReads {
 public:
  explicit RoomReads(BoardConnection& db) : db_(db) {}
  RoomReads(const RoomReads&) = delete;
  RoomReads& operator=(const RoomReads&) = delete;

  // Found out on each new connection, after a statement met a column or
  // table that is not there, and now and then while anything is missing
  // (a migration may run while the board does). Nothing when the database
  // could not be read. The reads below use the layout found last.
  std::optional<Layout> layout();
  // True when the last failure was a column or table not there (or not
  // readable): reading again on the layout found anew may well succeed.
  bool layoutChanged() const { return stale_; }

  // What tells that the room or the exits changed, or the layout.
  std::optional<std::string> changeKey();
  // The room now, in the console's listing order.
  std::optional<std::vector<PersonRow>> room();
  // The latest `limit` exits, newest first.
  std::optional<std::vector<PersonRow>> exits(size_t limit);
  // The room at `instant` (database UTC text), from the history, in the
  // order of entry. Only where the layout has the history.
  std::optional<std::vector<PersonRow>> roomAt(const std::string& instant);
  // The step series of the room's head count over the last 24 hours: the
  // count at the start, one point per entry or removal, the count at the
  // end. Only where the layout has the history.
  std::optional<Occupancy> occupancy();

 private:
  bool query(const std::string& sql, const BoardConnection::RowHandler& row);
  bool query(const std::string& sql,
             const std::vector<BoardConnection::Param>& params,
             const BoardConnection::RowHandler& row);
  std::optional<std::vector<PersonRow>> people(
      const std::string& sql,
      const std::vector<BoardConnection::Param>& params = {});

  BoardConnection& db_;
  std::optional<Layout> layout_;
  bool stale_ = false;
  std::chrono::steady_clock::time_point foundAt_;
};

}  // namespace intercom::board
