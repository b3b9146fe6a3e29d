// The musters' rows in chamada_evento: the SQL, an action bound to its rows,
// and rows read back into actions. An action is one row (line 0), and a
// start has its roster under its key, one row a person from line 1.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/board_connection.h"
#include "muster/muster.h"

namespace intercom::board {

struct MusterListRow {
  long long id = 0;
  std::string kind, startedAt;
  std::optional<std::string> closedAt;
  std::array<int, kStatuses> counts{};
};

// A duplicate key: the row, or another muster's start of the same number,
// is there already.
constexpr unsigned kDuplicate = 1062;
// The table or a column is missing, or the account may not use it.
bool notSetUp(unsigned error);

// One INSERT of actions' rows, sent each time it has as many rows as a
// statement takes.
class RowInsert {
 public:
  explicit RowInsert(BoardConnection& db) : db_(db) {}
  // Every row of `action`, as muster `muster`. False when a statement sent
  // on the way failed.
  bool add(const MusterAction& action, long long muster);
  // Sends the rows not sent yet; true when there were none.
  bool send();

 private:
  void addRow(const MusterAction& action, long long muster, size_t line);

  BoardConnection& db_;
  std::string sql_;
  std::vector<BoardConnection::Param> params_;
  size_t rows_ = 0;
};

// The number of the muster the action of `key` went to; 0 when it is not
// there, nothing when the database could not be asked.
std::optional<long long> storedAs(BoardConnection& db,
                                  const core::WriteKey& key);
// The highest muster number the database has (0 for none).
bool readHighest(BoardConnection& db, long long& highest);
// Muster `muster`'s actions in order; none when there is no such muster.
bool readMusterActions(BoardConnection& db, long long muster,
                       std::vector<MusterAction>& actions);
// The newest `limit` musters, newest first, with each status's count.
bool readMusterList(BoardConnection& db, size_t limit,
                    std::vector<MusterListRow>& rows);
// What a restart needs: the highest number, and the open muster's actions.
bool readRecovery(BoardConnection& db, long long& maxId,
                  std::vector<MusterAction>& open);

}  // namespace intercom::board
