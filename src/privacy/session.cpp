/*
 * Opens the connection and carries statements and their answers between the program and the MySQL
 * client library. open() hands out a Session only once connected; run() copies every result set
 * into plain rows, and rows() is a shortcut over it for the first set. The two free functions
 * prepare texts for a statement and reformat the instants that come back.
 */
#include "session.h"

#include <mysql.h>

namespace intercom::privacy {

std::optional<Session> Session::open(const core::ConnectionSettings& settings,
                                     std::string& error) {
  core::Connection connection = core::openConnection(settings);
  // Tested before connected, because mysql_error below needs a handle to read the reason from.
  if (!connection.handle) {
    error = "out of memory for a connection";
    return std::nullopt;
  }
  if (!connection.connected) {
    error = "cannot connect to the database at " + connection.destination +
            ": " + mysql_error(connection.handle.get());
    return std::nullopt;
  }
  return Session(std::move(connection));
}

Session::Session(core::Connection connection)
    : handle_(std::move(connection.handle)),
      destination_(std::move(connection.destination)) {}

bool Session::run(const std::string& sql, std::vector<Rows>& results) {
  MYSQL* handle = handle_.get();
  error_ = 0;
  errorText_.clear();
  const auto failed = [&] {
    error_ = mysql_errno(handle);
    errorText_ = mysql_error(handle);
    return false;
  };
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) return failed();
  for (;;) {
    core::Result result(mysql_store_result(handle), &mysql_free_result);
    if (result) {
      Rows rows;
      const unsigned columns = mysql_num_fields(result.get());
      while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // The lengths keep values whole that contain zero bytes, where reading up to a terminator
        // would cut them.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        Row values;
        for (unsigned i = 0; i < columns; ++i)
          values.push_back(row[i] ? Field(std::string(row[i], lengths[i]))
                                  : Field());
        rows.push_back(std::move(values));
      }
      results.push_back(std::move(rows));
    } else if (mysql_field_count(handle) != 0) {
      // No result set although the statement has columns means that fetching failed; without
      // columns it was a statement such as COMMIT.
      return failed();
    }
    // Above zero is an error, below zero the end, and zero another result, which must be fetched
    // before the connection takes a new statement.
    const int next = mysql_next_result(handle);
    if (next > 0) return failed();
    if (next < 0) return true;
  }
}

bool Session::rows(const std::string& sql, Rows& rows) {
  std::vector<Rows> results;
  if (!run(sql, results)) return false;
  rows = results.empty() ? Rows{} : std::move(results.front());
  return true;
}

std::string textLiteral(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string literal = "CONVERT(X'";
  // Two digits for each byte: "Ab" becomes X'4162'. The unsigned type keeps the index from going
  // negative for bytes above 127.
  for (unsigned char byte : text) {
    literal += kDigits[byte >> 4];
    literal += kDigits[byte & 15];
  }
  return literal + "' USING utf8mb4)";
}

std::string isoInstant(const std::string& database) {
  if (database.size() < 19 || database[10] != ' ') return database;
  std::string iso = database;
  iso[10] = 'T';
  return iso + "Z";
}

}  // namespace intercom::privacy
