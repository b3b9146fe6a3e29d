#include "db/board_connection.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

namespace intercom::board {

namespace {
// While the database stays away, one line a minute says it still is.
constexpr auto kRepeatLog = std::chrono::minutes(1);

using Statement = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;

// How often a cluster node's connection asks whether new connections now go
// elsewhere: one connect per connection that often.
constexpr auto kNodeCheck = std::chrono::seconds(5);

// The server `handle` is connected to, by its name and port, and whether it
// is a cluster node; a server that is none never moves. MySQL knows no
// wsrep_* variables: the names it knows tell it apart all the same.
std::pair<std::string, bool> nodeOf(MYSQL* handle) {
  static const char kAsk[] =
      "SHOW VARIABLES WHERE Variable_name IN "
      "('hostname', 'port', 'wsrep_on', 'wsrep_node_name')";
  if (mysql_real_query(handle, kAsk, sizeof kAsk - 1) != 0) return {"", false};
  core::Result result(mysql_store_result(handle), &mysql_free_result);
  if (!result) return {"", false};
  std::map<std::string, std::string> values;
  while (MYSQL_ROW row = mysql_fetch_row(result.get()))
    if (row[0] && row[1]) values[row[0]] = row[1];
  return {values["hostname"] + ":" + values["port"] + " " +
              values["wsrep_node_name"],
          values["wsrep_on"] == "ON"};
}

// A transaction under way binds its statements to this connection; when
// the library cannot tell, as if one were.
bool inTransaction(MYSQL* handle) {
  unsigned status = 0;
  if (mariadb_get_infov(handle, MARIADB_CONNECTION_SERVER_STATUS, &status))
    return true;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

// Frees the statement's stored rows whatever way the reading ends.
struct StoredRows {
  MYSQL_STMT* statement;
  ~StoredRows() { mysql_stmt_free_result(statement); }
};
}  // namespace

BoardConnection::BoardConnection(core::ConnectionSettings settings,
                                 std::string operation)
    : settings_(std::move(settings)), operation_(std::move(operation)) {}

bool BoardConnection::connect() {
  if (connection_.connected) return true;
  core::Connection fresh = core::openConnection(settings_);
  if (!fresh.connected) {
    connection_ = std::move(fresh);
    failed(core::clientError(connection_.handle.get()));
    return false;
  }
  adopt(std::move(fresh));
  return true;
}

void BoardConnection::adopt(core::Connection fresh) {
  connection_ = std::move(fresh);
  MYSQL* handle = connection_.handle.get();
  const std::string limits = core::lockWaitLimits(handle);
  limits_ = limits.empty() ? "" : "SET STATEMENT " + limits + " FOR ";
  std::tie(node_, clustered_) = nodeOf(handle);
  nodeChecked_ = std::chrono::steady_clock::now();
}

void BoardConnection::followPreferred() {
  if (!connection_.connected || !clustered_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - nodeChecked_ < kNodeCheck) return;
  nodeChecked_ = now;
  if (inTransaction(connection_.handle.get())) return;
  // A fresh connection that fails changes nothing: this one still works,
  // or its statement will tell.
  core::Connection fresh = core::openConnection(settings_);
  if (!fresh.connected) return;
  const std::string there = nodeOf(fresh.handle.get()).first;
  if (!there.empty() && there != node_) adopt(std::move(fresh));
}

void BoardConnection::failed(const core::ClientError& error) {
  const auto now = std::chrono::steady_clock::now();
  if (!failing_ || now - lastLogged_ >= kRepeatLog) {
    core::logFailure(operation_, connection_.destination, error, settings_);
    lastLogged_ = now;
  }
  failing_ = true;
  connection_ = core::Connection{};
}

bool BoardConnection::isAnswer(unsigned error) const {
  return std::find(answers_.begin(), answers_.end(), error) != answers_.end();
}

bool BoardConnection::query(const std::string& sql, const RowHandler& row) {
  lastError_ = 0;
  followPreferred();
  if (!connect()) return false;
  MYSQL* handle = connection_.handle.get();
  const std::string statement = limits_ + sql;
  if (mysql_real_query(handle, statement.data(), statement.size()) != 0) {
    lastError_ = mysql_errno(handle);
    if (!isAnswer(lastError_)) failed(core::clientError(handle));
    return false;
  }
  core::Result result(mysql_store_result(handle), &mysql_free_result);
  if (!result && mysql_field_count(handle) != 0) {
    lastError_ = mysql_errno(handle);
    failed(core::clientError(handle));
    return false;
  }
  if (result) {
    const unsigned columns = mysql_num_fields(result.get());
    std::vector<Field> fields(columns);
    while (MYSQL_ROW values = mysql_fetch_row(result.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(result.get());
      for (unsigned i = 0; i < columns; ++i)
        fields[i] = values[i] ? Field(std::string(values[i], lengths[i]))
                              : std::nullopt;
      row(fields);
    }
  }
  failing_ = false;
  return true;
}

bool BoardConnection::query(const std::string& sql,
                            const std::vector<Param>& params,
                            const RowHandler& row) {
  lastError_ = 0;
  followPreferred();
  if (!connect()) return false;
  MYSQL* handle = connection_.handle.get();
  Statement statement(mysql_stmt_init(handle), &mysql_stmt_close);
  if (!statement) {
    failed(core::clientError(handle));
    return false;
  }
  MYSQL_STMT* stmt = statement.get();
  const auto fail = [&] {
    lastError_ = mysql_stmt_errno(stmt);
    if (!isAnswer(lastError_)) failed(core::clientError(stmt));
    return false;
  };
  const std::string text = limits_ + sql;
  if (mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) return fail();
  if (mysql_stmt_param_count(stmt) != params.size()) {
    // A statement and its values that do not match is the caller's mistake;
    // it is refused like a statement the server refused.
    failed({0, "the statement's placeholders and values do not match"});
    return false;
  }

  // The binds point into these, which outlive the execute.
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<long long> numbers(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = in[i];
    if (const auto* value = std::get_if<std::string>(&params[i])) {
      lengths[i] = value->size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(value->data());
      bind.buffer_length = value->size();
      bind.length = &lengths[i];
    } else if (const auto* number = std::get_if<long long>(&params[i])) {
      numbers[i] = *number;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &numbers[i];
    } else {
      bind.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!in.empty() && mysql_stmt_bind_param(stmt, in.data())) return fail();
  if (mysql_stmt_execute(stmt) != 0) return fail();

  const unsigned columns = mysql_stmt_field_count(stmt);
  if (columns > 0) {
    if (mysql_stmt_store_result(stmt) != 0) return fail();
    StoredRows stored{stmt};
    // Each column is asked for as text into no buffer at first: the fetch
    // tells each length, then the column is read whole at that length.
    std::vector<MYSQL_BIND> out(columns);
    std::vector<unsigned long> sizes(columns);
    std::vector<my_bool> nulls(columns), truncated(columns);
    for (unsigned i = 0; i < columns; ++i) {
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].length = &sizes[i];
      out[i].is_null = &nulls[i];
      out[i].error = &truncated[i];
    }
    if (mysql_stmt_bind_result(stmt, out.data())) return fail();
    std::vector<Field> fields(columns);
    for (;;) {
      const int fetched = mysql_stmt_fetch(stmt);
      if (fetched == MYSQL_NO_DATA) break;
      if (fetched == 1) return fail();
      for (unsigned i = 0; i < columns; ++i) {
        if (nulls[i]) {
          fields[i] = std::nullopt;
          continue;
        }
        std::string value(sizes[i], '\0');
        if (!value.empty()) {
          MYSQL_BIND whole{};
          unsigned long length = 0;
          whole.buffer_type = MYSQL_TYPE_STRING;
          whole.buffer = value.data();
          whole.buffer_length = value.size();
          whole.length = &length;
          if (mysql_stmt_fetch_column(stmt, &whole, i, 0) != 0) return fail();
          value.resize(std::min<unsigned long>(length, value.size()));
        }
        fields[i] = std::move(value);
      }
      row(fields);
    }
  }
  failing_ = false;
  return true;
}

}  // namespace intercom::board
