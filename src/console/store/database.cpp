#include "store/database.h"

#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "retry.h"
#include "version.h"
#include "write_key.h"

namespace intercom::console {

using core::anotherTryWindow;
using core::boundWithin;
using core::ClientError;
using core::clientError;
using core::Connection;
using core::ConnectionSettings;
using core::destinationOf;
using core::FailedAt;
using core::kMostTries;
using core::lockWaitLimits;
using core::logFailure;
using core::logLine;
using core::newWriteKey;
using core::operationBound;
using core::outcomeUnknown;
using core::pauseBeforeTry;
using core::Result;
using core::sqlLiteral;
using core::Waits;
using core::worthAnotherTry;
using core::worthTryingUntilTheWindowCloses;
using core::WriteKey;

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
// Which try of an operation this is, and what it knows of the write.
enum class Earlier {
  nothingSent,  // no earlier try may have stored the write
  answerLost,   // an earlier try sent it and heard no answer: it may be stored
};
enum class Keyed {
  yes,  // the write carries its key: a second copy is refused
  no,   // the table has no key column: a second copy could not be told apart
};
struct Try {
  int number = 1;
  Earlier earlier = Earlier::nothingSent;
  Keyed keyed = Keyed::yes;  // this try's write; set by the insert
};

// How a try's statements ended: done, or failed at a step, whose name goes
// to the failure log. A step whose error the connection does not keep leaves
// it in the ClientError.
struct StepEnd {
  enum class State { done, failed } state;
  const char* step;  // when failed
  static StepEnd done() { return {State::done, nullptr}; }
  static StepEnd failedAt(const char* step) { return {State::failed, step}; }
};

// A statement, or the statements of one transaction, on a connection.
using Statement = std::function<StepEnd(MYSQL*, ClientError&, Try&)>;

// How far an operation goes in trying again.
enum class Retry {
  // A read: once more, where nothing was done for certain.
  once,
  // A write that cannot be stored twice: again after a lost connection too,
  // and as long as the window is open.
  untilTheWindowCloses,
};

// How far an operation got.
enum class Reached {
  nothing,    // no try connected: no notice on the screen
  connected,  // a try connected and the notice is written; nothing succeeded
  done,       // a try's statements succeeded
};

struct Attempt {
  Connection connection;
  Reached reached = Reached::nothing;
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
// only within the window the time bounds allow (anotherTryWindow), or, once
// a try lost its connection with a keyed write in hand, within the
// operation's bound (operationBound), whatever the first try waited.
Attempt connectAndRun(const char* operation, ConnectionNotice notice,
                      Retry retry, const Statement& statement,
                      Waits waits = Waits::blocking) {
  using Clock = std::chrono::steady_clock;
  Attempt attempt;
  const ConnectionSettings& settings = connectionSettings();
  const auto start = Clock::now();
  const unsigned connectBound = connectBoundInForce(settings);
  const auto window = anotherTryWindow(connectBound, settings.readTimeout);
  const auto bound = operationBound(connectBound, settings.readTimeout);
  Try current;
  // Whether the write may be stored although no try has said so.
  bool unknown = false;
  // How long after the start a try may begin: the window, until a try lost
  // its connection with the write perhaps stored; then the operation's
  // bound, when that is longer (none: only kMostTries ends the tries).
  auto openFor = [&]() -> std::chrono::milliseconds {
    if (!unknown) return window;
    if (bound.count() == 0) return std::chrono::hours(24);
    return std::max(bound, window);
  };
  for (;; ++current.number) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        openFor() - (Clock::now() - start));
    // Whatever the last try left open on the server goes before the next
    // try may need it.
    attempt.connection.handle.reset();
    // A connect can take as long as its bound: the screen goes first.
    flushOutput();
    attempt.connection = openOperationConnection(
        current.number == 1 ? settings : boundedBy(settings, left), waits);
    MYSQL* handle = attempt.connection.handle.get();
    FailedAt where = FailedAt::connect;
    const char* step = operation;
    ClientError error;
    current.keyed = Keyed::yes;
    if (attempt.connection.connected) {
      if (attempt.reached == Reached::nothing) {
        writeNotice(notice);
        // The statement may wait on the server: the notice is on the
        // screen before it.
        flushOutput();
        attempt.reached = Reached::connected;
      }
      const StepEnd end = statement(handle, error, current);
      if (end.state == StepEnd::State::done) {
        attempt.reached = Reached::done;
        return attempt;
      }
      step = end.step;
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
      if (lost) current.earlier = Earlier::answerLost;
      again = handle && (lost || (again && (current.number == 1 || unknown ||
                                            worthTryingUntilTheWindowCloses(
                                                where, error.number))));
      // Sent again, a write without a key could be stored twice.
      if (lost && current.keyed == Keyed::no) again = false;
      again =
          again && current.number < kMostTries &&
          Clock::now() - start + pauseBeforeTry(current.number + 1) < openFor();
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

// What a call of the client library's non-blocking interface waits for
// (MYSQL_WAIT_* in `status`): the screen is written out first, then the
// socket waited on within the connection's own bound, which the library
// hands over with MYSQL_WAIT_TIMEOUT. Returns what happened, for the call's
// _cont.
int awaitServer(MYSQL* handle, int status) {
  flushOutput();
  pollfd socket{mysql_get_socket(handle), 0, 0};
  if (status & MYSQL_WAIT_READ) socket.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) socket.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) socket.events |= POLLPRI;
  using Clock = std::chrono::steady_clock;
  const bool bounded = status & MYSQL_WAIT_TIMEOUT;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(
                         bounded ? mysql_get_timeout_value_ms(handle) : 0);
  for (;;) {
    int timeout = -1;
    if (bounded)
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   Clock::now())
                 .count()));
    const int ready = ::poll(&socket, 1, timeout);
    if (ready > 0) {
      // A closed or failed socket is the library's to find out, reading.
      const short seen = socket.revents;
      int happened = 0;
      if (seen & (POLLIN | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_READ;
      if (seen & (POLLOUT | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_WRITE;
      if (seen & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
      return happened != 0 ? happened
                           : status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    }
    if (ready == 0) return MYSQL_WAIT_TIMEOUT;
    // Interrupted by a signal: wait for what is left of the bound.
    if (errno != EINTR) return MYSQL_WAIT_TIMEOUT;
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
// `work` on the connection, write one result line. A failed `work` names
// the outcome whose failure line applies (`outcome` itself, or a later
// step's), and leaves the reason in its ClientError when the connection does
// not keep it. Every such operation writes, and a write may be sent again:
// it either carries a key of its own or sets the same values again.
struct WorkEnd {
  StepEnd::State state;
  const Outcome* failed;  // when failed
  static WorkEnd done() { return {StepEnd::State::done, nullptr}; }
  static WorkEnd failedAt(const Outcome& outcome) {
    return {StepEnd::State::failed, &outcome};
  }
};
using Work = std::function<WorkEnd(MYSQL*, ClientError&, Try&)>;

bool runOperation(const Outcome& outcome, const Work& work) {
  const Outcome* failed = &outcome;
  Attempt attempt = connectAndRun(
      outcome.operation, outcome.notice, Retry::untilTheWindowCloses,
      [&](MYSQL* handle, ClientError& error, Try& current) {
        const WorkEnd end = work(handle, error, current);
        if (end.state == StepEnd::State::done) return StepEnd::done();
        failed = end.failed;
        return StepEnd::failedAt(failed->operation);
      });
  switch (attempt.reached) {
    case Reached::done:
      message(outcome.success);
      return true;
    case Reached::connected:
      message(failed->failure);
      return false;
    case Reached::nothing:
      if (!outcome.silentWithoutConnection) message(failed->failure);
      return false;
  }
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

// One insert into `table`: `keyed` carries the write's key, `plain` is the
// same insert without it; both with the same `texts`.
struct Insertion {
  const char* table;
  std::string keyed, plain;
  std::vector<std::string_view> texts;
  WriteKey key;
};

enum class Insert { done, doneBefore, failed };

// The insert, keyed where the table has the column (then it counts as done
// when an earlier try stored it), plain where it has not.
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
