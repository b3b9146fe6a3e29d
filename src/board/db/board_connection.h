// One database connection of the board, kept open between statements and
// opened again after a failure, with the console's settings, bounds and
// failure log.
//
// On a cluster node, the connection follows the node a new connection
// reaches: a balancer in front (HAProxy) sends every connection to one
// writing node while it is up and to a backup meanwhile, but a kept
// connection stays where it was opened, so after the writer's return the
// board would write on a backup while the consoles write on the writer.
// Every few seconds, before a statement outside a transaction, a fresh
// connection is opened; when it reached another node it takes the kept
// one's place.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "connection.h"
#include "db/field.h"
#include "failure_log.h"
#include "settings.h"

namespace intercom::board {

class BoardConnection {
 public:
  // `operation` names the statements' purpose in the failure log.
  BoardConnection(core::ConnectionSettings settings, std::string operation);

  using RowHandler = std::function<void(const std::vector<Field>&)>;
  // Runs one statement, connecting first when needed, and hands each row to
  // `row`. False when the connect or the statement failed: the failure is
  // logged (the first of a run of failures, then at most once a minute) and
  // the connection is dropped, to be opened again by the next call.
  bool query(const std::string& sql, const RowHandler& row);

  // A value for one `?` of a statement: sent apart from the statement's
  // text, so that no value can ever be read as SQL. nullptr is NULL.
  using Param = std::variant<std::string, long long, std::nullptr_t>;
  // The same, as a prepared statement with `params` bound to its `?` in
  // order. Every column reaches `row` as text, as in the statement above.
  bool query(const std::string& sql, const std::vector<Param>& params,
             const RowHandler& row);

  // A server error that answers a question rather than fails (a duplicate
  // key that tells a write was stored before): not logged, and the
  // connection stays.
  void answersWith(unsigned error) { answers_.push_back(error); }

  // False until the next statement opens a connection, which may reach a
  // database changed meanwhile.
  bool connected() const { return connection_.connected; }
  // The server's error number of the last statement that failed, or 0 when
  // the last call succeeded or could not connect.
  unsigned lastError() const { return lastError_; }

 private:
  bool connect();
  // Takes `fresh` (connected) as this connection.
  void adopt(core::Connection fresh);
  // Moves to the node a new connection reaches, when due (see above).
  void followPreferred();
  void failed(const core::ClientError& error);
  bool isAnswer(unsigned error) const;

  core::ConnectionSettings settings_;
  std::string operation_;
  core::Connection connection_;
  std::string limits_;  // SET STATEMENT prefix for this connection
  std::string node_;    // which server it is on, as the server tells
  bool clustered_ = false;
  std::chrono::steady_clock::time_point nodeChecked_;
  std::vector<unsigned> answers_;
  bool failing_ = false;
  unsigned lastError_ = 0;
  std::chrono::steady_clock::time_point lastLogged_;
};

}  // namespace intercom::board
