#include "store/database.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "store/keyed_insert.h"
#include "store/retry_engine.h"
#include "store/server_wait.h"
#include "store/statements.h"
#include "write_key.h"

namespace intercom::console {

using core::ClientError;
using core::clientError;
using core::Connection;
using core::destinationOf;
using core::lockWaitLimits;
using core::logFailure;
using core::newWriteKey;
using core::Result;
using core::sqlLiteral;
using core::Waits;
using core::WriteKey;

// ---------------------------------------------------------------------------
// Listings: one course, three tables.

namespace {

struct Listing {
  const char* operation;  // for the failure log
  const char* statement;
  ConnectionNotice notice;
  const char* failureLine;
  const char* header;  // written directly, then a line end
  unsigned columns;
};

const Listing kAllUsers{"listing usuario",
                        "SELECT * FROM usuario",
                        ConnectionNotice::A,
                        "Error printing all users! ",
                        "id\tnome\temail\tcpf\t\tcelular",
                        5};
const Listing kInSala{"listing sala",
                      "SELECT * FROM sala",
                      ConnectionNotice::A,
                      "Error printing all users! ",
                      "usuario\tid hora_entrada",
                      3};
const Listing kInSalaSaida{
    "listing sala_saida",     "SELECT * FROM sala_saida",
    ConnectionNotice::B,      "Error printing all users in sala_saida! ",
    "usuario\tid hora_saida", 3};

// How a NULL column shows in a row line.
constexpr std::string_view kNull = "NULL";

int list(const Listing& listing) {
  Attempt attempt = connectAndRun(
      listing.operation, listing.notice, Retry::once,
      [&](MYSQL* handle, ClientError&, Try&) {
        const std::string sql = withLockWaitLimits(handle, listing.statement);
        int failed = 0;
        int status =
            mysql_real_query_start(&failed, handle, sql.data(), sql.size());
        while (status != 0)
          status = mysql_real_query_cont(&failed, handle,
                                         awaitServer(handle, status));
        return failed == 0 ? StepEnd::done()
                           : StepEnd::failedAt(listing.operation);
      },
      Waits::nonBlocking);
  if (attempt.reached != Reached::done) {
    message(listing.failureLine);
    return 0;
  }
  const Connection& connection = attempt.connection;
  MYSQL* handle = connection.handle.get();
  // Unbuffered: one row at a time, whatever the size of the table.
  Result res(mysql_use_result(handle), &mysql_free_result);
  if (!res) return 1;
  out(listing.header);
  lineEnd();
  // A result with fewer columns than expected writes the ones it has.
  const unsigned columns =
      std::min(listing.columns, mysql_num_fields(res.get()));
  // Each row line is put together in one buffer, kept from row to row.
  // Rows that came in one read from the network go to the screen together:
  // the fetch writes the screen out only when the next row has not come.
  std::string line;
  for (;;) {
    MYSQL_ROW row = nullptr;
    int status = mysql_fetch_row_start(&row, res.get());
    while (status != 0)
      status =
          mysql_fetch_row_cont(&row, res.get(), awaitServer(handle, status));
    if (!row) break;
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::size_t size = columns + 1;  // room for the blanks and the newline
    for (unsigned i = 0; i < columns; ++i)
      size += row[i] ? lengths[i] : kNull.size();
    if (line.size() < size) line.resize(2 * size);
    char* end = line.data();
    for (unsigned i = 0; i < columns; ++i) {
      if (i > 0) *end++ = ' ';
      const std::string_view value =
          row[i] ? std::string_view(row[i], lengths[i]) : kNull;
      std::memcpy(end, value.data(), value.size());
      end += value.size();
    }
    *end++ = '\n';
    writeLine(std::string_view(line.data(), std::size_t(end - line.data())));
  }
  // The end of the rows and a broken connection look alike to fetch_row;
  // a cut listing must not pass for a whole one.
  if (mysql_errno(handle) != 0) {
    logFailure(listing.operation, connection.destination, clientError(handle),
               connectionSettings());
    message(listing.failureLine);
    return 0;
  }
  return 1;
}

}  // namespace

int listAllUsers() { return list(kAllUsers); }
int listUserInSala() { return list(kInSala); }
int listUserInSalaSaida() { return list(kInSalaSaida); }

namespace {
std::string decimal(std::int32_t value) { return std::to_string(value); }
}  // namespace

// ---------------------------------------------------------------------------
// Account maintenance

bool createAccount(std::int32_t id, std::string nome, std::string email,
                   std::string CPF, std::string celular) {
  static const Outcome outcome{"create account", ConnectionNotice::C, false,
                               "Account creation successful.",
                               "Failed to create account! "};
  const WriteKey key = newWriteKey();
  const std::string columns =
      "INSERT INTO usuario (id, nome, email, CPF, celular";
  const std::string values = ") VALUES (" + decimal(id) + ", ?, ?, ?, ?";
  const Insertion insertion{
      "usuario",
      columns + ", chave_escrita" + values + ", " + sqlLiteral(key) + ")",
      columns + values + ")",
      {nome, email, CPF, celular},
      key};
  return runOperation(
      outcome,
      [&](MYSQL* handle, ClientError& error, Try& current) {
        return insertOnce(handle, error, current, insertion) == Insert::failed
                   ? WorkEnd::failedAt(outcome)
                   : WorkEnd::done();
      });
}

namespace {

struct Update {
  const char* column;
  Outcome outcome;
};

const Update kName{"nome",
                   {"change nome", ConnectionNotice::A, false,
                    "nome alterado com sucesso", "alteracao do nome deu ruim"}};
const Update kEmail{
    "email",
    {"change email", ConnectionNotice::A, false, "email alterado com sucesso",
     "alteracao do email deu ruim"}};
const Update kCelular{
    "celular",
    {"change celular", ConnectionNotice::A, false,
     "celular alterado com sucesso", "alteracao do celular deu ruim"}};
const Update kCPF{"CPF",
                  {"change CPF", ConnectionNotice::A, false,
                   "CPF alterado com sucesso", "alteracao do CPF deu ruim"}};

void update(const Update& change, std::int32_t id, const std::string& text) {
  const std::string sql = std::string("UPDATE usuario SET ") + change.column +
                          " = ? WHERE id = " + decimal(id);
  // Sent again, it sets the same value again: it needs no key.
  runOperation(change.outcome,
               [&](MYSQL* handle, ClientError& error, Try&) {
                 return runPrepared(handle, sql, {text}, Execution::automatic,
                                    &error)
                            ? WorkEnd::done()
                            : WorkEnd::failedAt(change.outcome);
               });
}

}  // namespace

void changeName(std::int32_t id, std::string name) { update(kName, id, name); }
void changeEmail(std::int32_t id, std::string email) {
  update(kEmail, id, email);
}
void changeCelular(std::int32_t id, std::string celular) {
  update(kCelular, id, celular);
}
void changeCPF(std::int32_t id, std::string CPF) { update(kCPF, id, CPF); }

// ---------------------------------------------------------------------------
// Room access records

namespace {

struct RoomRecord {
  const char* table;
  const char* hourColumn;
  Outcome outcome;
};

const RoomRecord kEntry{"sala",
                        "hora_entrada",
                        {"room entry", ConnectionNotice::D, true,
                         "Entrou na sala com sucesso - PORTA ABERTA",
                         "Falha ao entrar na sala! - PORTA FECHADA! "}};
const RoomRecord kExit{"sala_saida",
                       "horario_saida",
                       {"room exit record", ConnectionNotice::D, true,
                        "saiu da sala com sucesso - PORTA ABERTA",
                        "Falha ao sair na sala! - PORTA FECHADA! "}};
const Outcome kRemoval{"room exit", ConnectionNotice::D, true,
                       "Removido da sala, falta acionar a porta....",
                       "Falha ao tentar sair da sala "};

// The insert of one record.
Insertion recordInsertion(const RoomRecord& room, std::int32_t id,
                          const std::string& usuario, std::int32_t hour,
                          const WriteKey& key) {
  const std::string columns = std::string("INSERT INTO ") + room.table +
                              " (usuario, id, " + room.hourColumn;
  const std::string values =
      ") VALUES (?, " + decimal(id) + ", " + decimal(hour);
  return {room.table,
          columns + ", chave_escrita" + values + ", " + sqlLiteral(key) + ")",
          columns + values + ")",
          {usuario},
          key};
}

void record(const RoomRecord& room, std::int32_t id, const std::string& usuario,
            std::int32_t hour) {
  const Insertion insertion =
      recordInsertion(room, id, usuario, hour, newWriteKey());
  runOperation(
      room.outcome,
      [&](MYSQL* handle, ClientError& error, Try& current) {
        return insertOnce(handle, error, current, insertion) == Insert::failed
                   ? WorkEnd::failedAt(room.outcome)
                   : WorkEnd::done();
      });
}

// The removal's statement. On a cluster node it first waits until the node
// has applied every write the cluster certified before it (wsrep_sync_wait,
// 2: before an UPDATE or DELETE), so that a new writer removes an entry that
// the old one recorded a moment ago. A MariaDB server that is no cluster
// node skips that wait at no cost, within the same round trip; other
// MySQL-protocol servers know no such setting.
std::string removalStatement(MYSQL* handle, std::int32_t id) {
  std::string settings = lockWaitLimits(handle);
  unsigned long capabilities = 0;
  mariadb_get_infov(handle, MARIADB_CONNECTION_SERVER_CAPABILITIES,
                    &capabilities);
  if (!(capabilities & CLIENT_MYSQL))
    settings += std::string(settings.empty() ? "" : ", ") + "wsrep_sync_wait=2";
  const std::string removal = "DELETE FROM sala WHERE id=" + decimal(id);
  return settings.empty() ? removal
                          : "SET STATEMENT " + settings + " FOR " + removal;
}

}  // namespace

void userToSala(std::int32_t id, std::string usuario,
                std::int32_t hora_entrada) {
  record(kEntry, id, usuario, hora_entrada);
}

void userToSalaSaida(std::int32_t id, std::string usuario,
                     std::int32_t horario_saida) {
  record(kExit, id, usuario, horario_saida);
}

void removeUserSala(std::int32_t id, std::string usuario,
                    std::int32_t horario_saida) {
  // Whoever leaves the room is recorded as an exit, in the same transaction:
  // a console ended between the two statements, or an exit record refused,
  // leaves the user in the room and no exit recorded. The exit record's key
  // makes the whole transaction one that can be run again: whichever try
  // commits, there is one exit record and no room row.
  const Insertion exit =
      recordInsertion(kExit, id, usuario, horario_saida, newWriteKey());
  const bool removed = runOperation(
      kRemoval,
      [&](MYSQL* handle, ClientError& error, Try& current) {
        if (mysql_autocommit(handle, 0) != 0 ||
            mysql_query(handle, removalStatement(handle, id).c_str()) != 0)
          return WorkEnd::failedAt(kRemoval);
        // Refused, the exit record takes the removal with it: the
        // connection closes without a commit. Found stored by an earlier
        // try, the whole transaction was done then, and this one is left
        // uncommitted alike.
        switch (insertOnce(handle, error, current, exit)) {
          case Insert::failed:
            return WorkEnd::failedAt(kExit.outcome);
          case Insert::doneBefore:
            return WorkEnd::done();
          case Insert::done:
            break;
        }
        return mysql_commit(handle) == 0 ? WorkEnd::done()
                                         : WorkEnd::failedAt(kExit.outcome);
      });
  // The screen of a removal followed by an exit record of its own.
  if (removed) {
    writeNotice(kExit.outcome.notice);
    message(kExit.outcome.success);
  }
}

// ---------------------------------------------------------------------------
// Connection check

namespace {
constexpr char kCheck[] = "connection check";
}  // namespace

MYSQL_RES* Perform_Query(MYSQL* connection, const char* query) {
  if (mysql_query(connection, query) == 0) return mysql_use_result(connection);
  logFailure(kCheck, destinationOf(connection), clientError(connection),
             connectionSettings());
  out("MySQL query error : ");
  out(mysql_error(connection));
  out("\n");
  flushOutput();
  std::exit(1);
}

int inicializaMySQL() {
  Connection connection = openOperationConnection(connectionSettings());
  MYSQL* connect = connection.handle.get();
  if (!connection.connected)
    logFailure(kCheck, connection.destination, clientError(connect),
               connectionSettings());
  if (!connect) {
    out("Couldn't initiate connector\n");
    return 0;
  }
  if (!connection.connected) {
    message(mysql_error(connect));
    return 0;
  }
  writeNotice(ConnectionNotice::A);
  Result res(Perform_Query(connect, "show tables"), &mysql_free_result);
  message("Tables in database meubanco");
  if (!res) return 0;
  while (MYSQL_ROW row = mysql_fetch_row(res.get()))
    message(row[0] ? row[0] : "NULL");
  return 0;
}

}  // namespace intercom::console
