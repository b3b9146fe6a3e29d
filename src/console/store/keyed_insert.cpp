#include "store/keyed_insert.h"

#include <mysqld_error.h>

#include <cstring>

#include "connection.h"
#include "setup/settings_in_use.h"
#include "store/statements.h"
#include "version.h"

namespace intercom::console {

using core::ClientError;
using core::logLine;
using core::Result;
using core::sqlLiteral;
using core::WriteKey;

namespace {

// Whether `table` holds the row of the write with `key`. Asked only when a
// keyed insert was refused as a duplicate after an earlier try may have
// stored it: that refusal may be the unique key or another one.
bool keyStored(MYSQL* handle, const char* table, const WriteKey& key) {
  const std::string sql = std::string("SELECT 1 FROM ") + table +
                          " WHERE chave_escrita = " + sqlLiteral(key);
  if (mysql_query(handle, sql.c_str()) != 0) return false;
  Result res(mysql_store_result(handle), &mysql_free_result);
  return res && mysql_num_rows(res.get()) > 0;
}

// ---------------------------------------------------------------------------
// Tables with and without write keys
//
// A database made before the keys, or from the three tables alone, has no
// column chave_escrita. A keyed insert there is refused whole (unknown
// column), so the plain one runs next on the same connection, and this
// process remembers the table: from then on its inserts go plain at once.

enum class KeyColumn { untried, present, missing };

struct KeyedTable {
  const char* name;
  KeyColumn column;
};
KeyedTable keyedTables[] = {
    {"usuario", KeyColumn::untried},
    {"sala", KeyColumn::untried},
    {"sala_saida", KeyColumn::untried},
};

KeyColumn& keyColumnOf(const char* table) {
  for (KeyedTable& keyed : keyedTables)
    if (std::strcmp(keyed.name, table) == 0) return keyed.column;
  static KeyColumn other = KeyColumn::untried;
  return other;
}

// The server's refusal of the key's column, whatever language its messages
// are in: they name the column as it is.
bool keyColumnUnknown(const ClientError& error) {
  return error.number == ER_BAD_FIELD_ERROR &&
         error.text.find("chave_escrita") != std::string::npos;
}

void logMissingKey(const char* table) {
  logLine(std::string("table ") + table +
              " has no column chave_escrita: its inserts go without a write "
              "key, and one whose answer is lost is not sent again; " +
              INTERCOM_DATA_DIR + "/migrate-add-write-keys.sql adds it",
          connectionSettings());
}

}  // namespace

Insert insertOnce(MYSQL* handle, ClientError& error, Try& current,
                  const Insertion& insertion) {
  KeyColumn& column = keyColumnOf(insertion.table);
  if (column != KeyColumn::missing) {
    if (runPrepared(handle, insertion.keyed, insertion.texts,
                    Execution::automatic, &error)) {
      column = KeyColumn::present;
      return Insert::done;
    }
    if (!keyColumnUnknown(error))
      return current.earlier == Earlier::answerLost &&
                     error.number == ER_DUP_ENTRY &&
                     keyStored(handle, insertion.table, insertion.key)
                 ? Insert::doneBefore
                 : Insert::failed;
    column = KeyColumn::missing;
    logMissingKey(insertion.table);
    error = ClientError{};
  }
  current.keyed = Keyed::no;
  return runPrepared(handle, insertion.plain, insertion.texts,
                     Execution::automatic, &error)
             ? Insert::done
             : Insert::failed;
}

}  // namespace intercom::console
