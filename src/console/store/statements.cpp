#include "store/statements.h"

#include <cstring>
#include <memory>

#include "connection.h"

namespace intercom::console {

using core::ClientError;
using core::clientError;
using core::lockWaitLimits;

std::string withLockWaitLimits(MYSQL* handle, const std::string& sql) {
  const std::string limits = lockWaitLimits(handle);
  return limits.empty() ? sql : "SET STATEMENT " + limits + " FOR " + sql;
}

namespace {
// A server running without strict mode would store a text that does not fit
// cut short, and one that is not valid in the column's character set with its
// bad bytes replaced, and call that success. Statements that carry operator
// text refuse both, whatever the server's own setting. Only they need it, so
// the mode is set with them rather than for every connection, which would
// cost every operation a round trip of its own. A fixed mode is cheaper for
// the server than one computed from the session's, and none of the other
// modes matters to an insert or update of integers and bound texts (one,
// EMPTY_STRING_IS_NULL, would even store an empty text as NULL).
constexpr char kStrictMode[] = "sql_mode = 'STRICT_ALL_TABLES'";

// MariaDB servers (10.2 on) take a statement's prepare and execute in one
// round trip; other MySQL-protocol servers do not.
bool executesDirectly(MYSQL* connection) {
  unsigned long capabilities = 0, extended = 0;
  mariadb_get_infov(connection, MARIADB_CONNECTION_SERVER_CAPABILITIES,
                    &capabilities);
  mariadb_get_infov(connection, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES,
                    &extended);
  return !(capabilities & CLIENT_MYSQL) &&
         (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32));
}
}  // namespace

bool runPrepared(MYSQL* connection, const std::string& sql,
                 const std::vector<std::string_view>& texts, Execution how,
                 ClientError* error) {
  using Statement = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;
  Statement stmt(mysql_stmt_init(connection), &mysql_stmt_close);
  if (!stmt) {
    if (error) *error = clientError(connection);
    return false;
  }
  // The statement keeps its errors to itself, and they go with it.
  auto failed = [&] {
    if (error)
      *error = mysql_stmt_errno(stmt.get()) ? clientError(stmt.get())
                                            : clientError(connection);
    return false;
  };

  // The library sends a parameter without a buffer as NULL; an empty text
  // must arrive as ''.
  static char empty[] = "";
  std::vector<MYSQL_BIND> binds(texts.size());
  std::vector<unsigned long> lengths(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    lengths[i] = texts[i].size();
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer =
        texts[i].data() ? const_cast<char*>(texts[i].data()) : empty;
    binds[i].buffer_length = lengths[i];
    binds[i].length = &lengths[i];
  }

  std::string settings = kStrictMode;
  const std::string limits = lockWaitLimits(connection);
  if (!limits.empty()) settings += ", " + limits;
  if (how == Execution::automatic && executesDirectly(connection)) {
    // The settings travel with the statement, within its one round trip.
    const std::string strict = "SET STATEMENT " + settings + " FOR " + sql;
    unsigned int count = static_cast<unsigned int>(texts.size());
    return (mysql_stmt_attr_set(stmt.get(), STMT_ATTR_PREBIND_PARAMS, &count) ==
                0 &&
            mysql_stmt_bind_param(stmt.get(), binds.data()) == 0 &&
            mariadb_stmt_execute_direct(stmt.get(), strict.data(),
                                        strict.size()) == 0) ||
           failed();
  }
  // Otherwise the session takes them first, in a round trip of its own.
  return (mysql_query(connection, ("SET SESSION " + settings).c_str()) == 0 &&
          mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) == 0 &&
          mysql_stmt_param_count(stmt.get()) == texts.size() &&
          mysql_stmt_bind_param(stmt.get(), binds.data()) == 0 &&
          mysql_stmt_execute(stmt.get()) == 0) ||
         failed();
}

}  // namespace intercom::console
