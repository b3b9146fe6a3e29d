/*
 * Keeps one database connection for a named operation, opening it when a query needs it and
 * dropping it after a failure, so the next query starts afresh. Failures are logged at most once a
 * minute until a query succeeds.
 */
#include "board_connection.h"

#include "failure_log.h"

namespace {
// While the database stays away, one line a minute says it still is.
constexpr auto kRepeatLog = std::chrono::minutes(1);
}  // namespace

BoardConnection::BoardConnection(ConnectionSettings settings,
                                 std::string operation)
    : settings_(std::move(settings)), operation_(std::move(operation)) {}

bool BoardConnection::connect() {
  if (connection_.connected) return true;
  connection_ = openConnection(settings_);
  if (!connection_.connected) {
    failed(connection_.handle.get());
    return false;
  }
  // The prefix applies the limits to a single statement, so query must be given one statement at a
  // time.
  const std::string limits = lockWaitLimits(connection_.handle.get());
  limits_ = limits.empty() ? "" : "SET STATEMENT " + limits + " FOR ";
  return true;
}

void BoardConnection::failed(MYSQL* handle) {
  const auto now = std::chrono::steady_clock::now();
  if (!failing_ || now - lastLogged_ >= kRepeatLog) {
    // Error text and destination are read before connection_ is reset below, which gives up the
    // handle.
    logFailure(operation_, connection_.destination, clientError(handle),
               settings_);
    lastLogged_ = now;
  }
  failing_ = true;
  connection_ = Connection{};
}

bool BoardConnection::query(const std::string& sql, const RowHandler& row) {
  lastError_ = 0;
  if (!connect()) return false;
  MYSQL* handle = connection_.handle.get();
  const std::string statement = limits_ + sql;
  if (mysql_real_query(handle, statement.data(), statement.size()) != 0) {
    // Saved before failed() drops the handle. A failed connect leaves lastError_ at 0.
    lastError_ = mysql_errno(handle);
    failed(handle);
    return false;
  }
  Result result(mysql_store_result(handle), &mysql_free_result);
  // A null result is normal for a statement without columns; with columns expected it means the
  // read failed.
  if (!result && mysql_field_count(handle) != 0) {
    lastError_ = mysql_errno(handle);
    failed(handle);
    return false;
  }
  if (result) {
    const unsigned columns = mysql_num_fields(result.get());
    std::vector<Field> fields(columns);
    while (MYSQL_ROW values = mysql_fetch_row(result.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(result.get());
      // The lengths keep values with embedded zero bytes whole; SQL NULL becomes nullopt, distinct
      // from empty text.
      for (unsigned i = 0; i < columns; ++i)
        fields[i] = values[i] ? Field(std::string(values[i], lengths[i]))
                              : std::nullopt;
      row(fields);
    }
  }
  failing_ = false;
  return true;
}
