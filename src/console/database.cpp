#include "database.h"

#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "retry.h"
#include "write_key.h"

// ---------------------------------------------------------------------------
// Connections

void writeNotice(ConnectionNotice notice) {
  switch (notice) {
    case ConnectionNotice::A:
      out("Connection done\n");
      break;
    case ConnectionNotice::B:
      out("\nConnection done\n");
      break;
    case ConnectionNotice::C:
      message("Connection done\n");
      break;
    case ConnectionNotice::D:
      message("\nConnection done\n");
      break;
  }
}

namespace {
// Which try of an operation this is.
struct Try {
  int number = 1;
  // An earlier try sent the write and heard no answer: it may be stored.
  bool mayBeStored = false;
};

// A statement, or the statements of one transaction, on a connection:
// nullptr when they succeeded, otherwise the name of the step that failed,
// for the failure log. A step whose error the connection does not keep
// leaves it in `error`.
using Statement = std::function<const char*(MYSQL*, ClientError&, const Try&)>;

// How far an operation goes in trying again.
enum class Retry {
  // A read: once more, where nothing was done for certain.
  once,
  // A write that cannot be stored twice: again after a lost connection too,
  // and as long as the window is open.
  untilTheWindowCloses,
};

struct Attempt {
  Connection connection;
  bool announced = false;  // a connect succeeded and the notice is written
  bool ok = false;         // the statement succeeded
};

// The settings of a later try: its waits end about when the window does.
ConnectionSettings boundedBy(const ConnectionSettings& settings,
                             std::chrono::milliseconds left) {
  ConnectionSettings bounded = settings;
  bounded.connectTimeout = boundWithin(settings.connectTimeout, left);
  bounded.readTimeout = boundWithin(settings.readTimeout, left);
  bounded.writeTimeout = boundWithin(settings.writeTimeout, left);
  return bounded;
}

// Every operation connects here: connects, announces, runs `statement` and
// explains each failure in the log. A try that failed in a way a fresh
// connection may cure (another node of a cluster) is followed by another,
// without a second notice: the screen is what one try writes. Tries start
// only within the window the time bounds allow (anotherTryWindow).
Attempt connectAndRun(const char* operation, ConnectionNotice notice,
                      Retry retry, const Statement& statement) {
  using Clock = std::chrono::steady_clock;
  Attempt attempt;
  const ConnectionSettings& settings = connectionSettings();
  const auto start = Clock::now();
  const auto window =
      anotherTryWindow(connectBoundInForce(settings), settings.readTimeout);
  Try current;
  // Whether the write may be stored although no try has said so.
  bool unknown = false;
  for (;; ++current.number) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        window - (Clock::now() - start));
    // Whatever the last try left open on the server goes before the next
    // try may need it.
    attempt.connection.handle.reset();
    // A connect can take as long as its bound: the screen goes first.
    flushOutput();
    attempt.connection = openConnection(
        current.number == 1 ? settings : boundedBy(settings, left));
    MYSQL* handle = attempt.connection.handle.get();
    FailedAt where = FailedAt::connect;
    const char* step = operation;
    ClientError error;
    if (attempt.connection.connected) {
      if (!attempt.announced) {
        writeNotice(notice);
        // The statement may wait on the server: the notice is on the
        // screen before it.
        flushOutput();
      }
      attempt.announced = true;
      step = statement(handle, error, current);
      attempt.ok = step == nullptr;
      if (attempt.ok) return attempt;
      where = FailedAt::statement;
    }
    if (error.number == 0) error = clientError(handle);

    bool again = handle && worthAnotherTry(where, error.number);
    if (retry == Retry::once) {
      again = again && current.number == 1 && Clock::now() - start < window;
    } else {
      const bool lost = outcomeUnknown(where, error.number);
      // A server's answer other than a passing refusal settles it: the
      // write would have been refused alike the first time.
      if (lost)
        unknown = true;
      else if (where == FailedAt::statement && !again)
        unknown = false;
      current.mayBeStored = current.mayBeStored || lost;
      again = handle && (lost || (again && (current.number == 1 || unknown ||
                                            worthTryingUntilTheWindowCloses(
                                                where, error.number))));
      again =
          again && current.number < kMostTries &&
          Clock::now() - start + pauseBeforeTry(current.number + 1) < window;
    }
    if (!again && unknown)
      logFailure(step, attempt.connection.destination, error, settings,
                 "outcome unknown");
    else
      logFailure(step, attempt.connection.destination, error, settings);
    if (!again) return attempt;
    if (retry == Retry::untilTheWindowCloses)
      std::this_thread::sleep_for(pauseBeforeTry(current.number + 1));
  }
}

// A text statement with the server's lock waits bounded, sent in the same
// round trip.
std::string withLockWaitLimits(MYSQL* handle, const std::string& sql) {
  const std::string limits = lockWaitLimits(handle);
  return limits.empty() ? sql : "SET STATEMENT " + limits + " FOR " + sql;
}
}  // namespace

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
      [&](MYSQL* handle, ClientError&, const Try&) -> const char* {
        return mysql_query(
                   handle,
                   withLockWaitLimits(handle, listing.statement).c_str()) == 0
                   ? nullptr
                   : listing.operation;
      });
  if (!attempt.ok) {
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
  // Rows that came in one read from the network go to the screen together,
  // as soon as the next row has not come yet.
  std::string line;
  for (;;) {
    if (!nextPacketReceived(handle)) flushOutput();
    MYSQL_ROW row = mysql_fetch_row(res.get());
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

// ---------------------------------------------------------------------------
// Statements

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

namespace {

// The lines of an operation other than a listing.
struct Outcome {
  const char* operation;  // for the failure log
  ConnectionNotice notice;
  bool silentWithoutConnection;  // the room operations say nothing then
  const char* success;
  const char* failure;
};

// The course of every operation but the listings: connect, announce, run
// `work` on the connection, write one result line. `work` returns nullptr
// when it succeeded, otherwise the outcome whose failure line applies
// (`outcome` itself, or a later step's), and leaves the reason in its
// ClientError when the connection does not keep it. Every such operation
// writes, and a write may be sent again: it either carries a key of its
// own or sets the same values again.
using Work = std::function<const Outcome*(MYSQL*, ClientError&, const Try&)>;

bool runOperation(const Outcome& outcome, const Work& work) {
  const Outcome* failed = &outcome;
  Attempt attempt = connectAndRun(outcome.operation, outcome.notice,
                                  Retry::untilTheWindowCloses,
                                  [&](MYSQL* handle, ClientError& error,
                                      const Try& current) -> const char* {
                                    failed = work(handle, error, current);
                                    return failed ? failed->operation : nullptr;
                                  });
  if (attempt.ok) {
    message(outcome.success);
    return true;
  }
  if (attempt.announced || !outcome.silentWithoutConnection)
    message(failed->failure);
  return false;
}

std::string decimal(std::int32_t value) { return std::to_string(value); }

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

enum class Insert { done, doneBefore, failed };

// A keyed insert, run by runPrepared, that counts as done when an earlier
// try stored it.
Insert insertOnce(MYSQL* handle, ClientError& error, const Try& current,
                  const char* table, const std::string& sql,
                  const std::vector<std::string_view>& texts,
                  const WriteKey& key) {
  if (runPrepared(handle, sql, texts, Execution::automatic, &error))
    return Insert::done;
  return current.mayBeStored && error.number == ER_DUP_ENTRY &&
                 keyStored(handle, table, key)
             ? Insert::doneBefore
             : Insert::failed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Account maintenance

bool createAccount(std::int32_t id, std::string nome, std::string email,
                   std::string CPF, std::string celular) {
  static const Outcome outcome{"create account", ConnectionNotice::C, false,
                               "Account creation successful.",
                               "Failed to create account! "};
  const WriteKey key = newWriteKey();
  const std::string sql =
      "INSERT INTO usuario (id, nome, email, CPF, celular, chave_escrita) "
      "VALUES (" +
      decimal(id) + ", ?, ?, ?, ?, " + sqlLiteral(key) + ")";
  return runOperation(outcome,
                      [&](MYSQL* handle, ClientError& error,
                          const Try& current) -> const Outcome* {
                        return insertOnce(handle, error, current, "usuario",
                                          sql, {nome, email, CPF, celular},
                                          key) == Insert::failed
                                   ? &outcome
                                   : nullptr;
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
  runOperation(
      change.outcome,
      [&](MYSQL* handle, ClientError& error, const Try&) -> const Outcome* {
        return runPrepared(handle, sql, {text}, Execution::automatic, &error)
                   ? nullptr
                   : &change.outcome;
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

// The insert of one record, on a connection of the caller's.
Insert insertRecord(MYSQL* handle, ClientError& error, const Try& current,
                    const RoomRecord& room, std::int32_t id,
                    const std::string& usuario, std::int32_t hour,
                    const WriteKey& key) {
  const std::string sql = std::string("INSERT INTO ") + room.table +
                          " (usuario, id, " + room.hourColumn +
                          ", chave_escrita) VALUES (?, " + decimal(id) + ", " +
                          decimal(hour) + ", " + sqlLiteral(key) + ")";
  return insertOnce(handle, error, current, room.table, sql, {usuario}, key);
}

void record(const RoomRecord& room, std::int32_t id, const std::string& usuario,
            std::int32_t hour) {
  const WriteKey key = newWriteKey();
  runOperation(room.outcome,
               [&](MYSQL* handle, ClientError& error,
                   const Try& current) -> const Outcome* {
                 return insertRecord(handle, error, current, room, id, usuario,
                                     hour, key) == Insert::failed
                            ? &room.outcome
                            : nullptr;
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
  const WriteKey key = newWriteKey();
  const bool removed = runOperation(
      kRemoval,
      [&](MYSQL* handle, ClientError& error,
          const Try& current) -> const Outcome* {
        if (mysql_autocommit(handle, 0) != 0 ||
            mysql_query(handle, removalStatement(handle, id).c_str()) != 0)
          return &kRemoval;
        // Refused, the exit record takes the removal with it: the
        // connection closes without a commit. Found stored by an earlier
        // try, the whole transaction was done then, and this one is left
        // uncommitted alike.
        switch (insertRecord(handle, error, current, kExit, id, usuario,
                             horario_saida, key)) {
          case Insert::failed:
            return &kExit.outcome;
          case Insert::doneBefore:
            return nullptr;
          case Insert::done:
            break;
        }
        return mysql_commit(handle) == 0 ? nullptr : &kExit.outcome;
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
  Connection connection = openConnection(connectionSettings());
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
