#include "database.h"

#include <errmsg.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "retry.h"

// ---------------------------------------------------------------------------
// Connections

Connection openConnection(const ConnectionSettings& settings) {
  Connection connection;
  connection.handle.reset(mysql_init(nullptr));
  MYSQL* handle = connection.handle.get();
  if (!handle) return connection;
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  connection.connected =
      mysql_real_connect(handle, settings.mainServer.c_str(),
                         settings.mainDbUser.c_str(),
                         settings.mainDbPass.c_str(),
                         settings.mainDbName.c_str(), 0, nullptr, 0) != nullptr;
  return connection;
}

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

// A statement on a connection: true when it succeeded. A statement whose
// error the connection does not keep tells it through `error`.
using RunStatement = std::function<bool(MYSQL*, unsigned int& error)>;

struct Attempt {
  Connection connection;
  bool announced = false;  // the notice was written: a connect succeeded
  bool ok = false;         // the statement succeeded
};

// Connects, writes the notice and runs `statement`. When that fails in a way
// that wrote nothing for certain and a fresh connection may cure (another
// node of a cluster), tries once more, without a second notice: on a single
// server the screen is what one try writes.
Attempt connectAndRun(ConnectionNotice notice, const RunStatement& statement) {
  Attempt attempt;
  const auto start = std::chrono::steady_clock::now();
  for (int tries = 1;; ++tries) {
    attempt.connection = openConnection(connectionSettings());
    MYSQL* handle = attempt.connection.handle.get();
    FailedAt where = FailedAt::connect;
    unsigned int failure = handle ? mysql_errno(handle) : 0;
    if (attempt.connection.connected) {
      if (!attempt.announced) writeNotice(notice);
      attempt.announced = true;
      unsigned int error = 0;
      attempt.ok = statement(handle, error);
      if (attempt.ok) return attempt;
      where = FailedAt::statement;
      failure = error ? error : mysql_errno(handle);
    }
    if (tries == 2 || !handle ||
        std::chrono::steady_clock::now() - start > kAnotherTryOnlyWithin ||
        !worthAnotherTry(where, failure))
      return attempt;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings: one course, three tables.

namespace {

struct Listing {
  const char* statement;
  ConnectionNotice notice;
  const char* failureLine;
  const char* header;  // written directly, then a line end
  unsigned columns;
};

const Listing kAllUsers{"SELECT * FROM usuario", ConnectionNotice::A,
                        "Error printing all users! ",
                        "id\tnome\temail\tcpf\t\tcelular", 5};
const Listing kInSala{"SELECT * FROM sala", ConnectionNotice::A,
                      "Error printing all users! ", "usuario\tid hora_entrada",
                      3};
const Listing kInSalaSaida{"SELECT * FROM sala_saida", ConnectionNotice::B,
                           "Error printing all users in sala_saida! ",
                           "usuario\tid hora_saida", 3};

int list(const Listing& listing) {
  Attempt attempt =
      connectAndRun(listing.notice, [&](MYSQL* handle, unsigned int&) {
        return mysql_query(handle, listing.statement) == 0;
      });
  if (!attempt.ok) {
    message(listing.failureLine);
    return 0;
  }
  MYSQL* handle = attempt.connection.handle.get();
  // Unbuffered: one row at a time, whatever the size of the table.
  Result res(mysql_use_result(handle), &mysql_free_result);
  if (!res) return 1;
  out(listing.header);
  lineEnd();
  // A result with fewer columns than expected writes the ones it has.
  const unsigned columns =
      std::min(listing.columns, mysql_num_fields(res.get()));
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    for (unsigned i = 0; i < columns; ++i) {
      if (i > 0) out(" ");
      if (row[i])
        out(std::string_view(row[i], lengths[i]));
      else
        out("NULL");
    }
    lineEnd();
  }
  // The end of the rows and a broken connection look alike to fetch_row;
  // a cut listing must not pass for a whole one.
  if (mysql_errno(handle) != 0) {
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
                 unsigned int* error) {
  using Statement = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;
  Statement stmt(mysql_stmt_init(connection), &mysql_stmt_close);
  if (!stmt) {
    if (error) *error = CR_OUT_OF_MEMORY;
    return false;
  }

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

  bool ok = false;
  if (how == Execution::automatic && executesDirectly(connection)) {
    // The mode travels with the statement, within its one round trip.
    const std::string strict =
        std::string("SET STATEMENT ") + kStrictMode + " FOR " + sql;
    unsigned int count = static_cast<unsigned int>(texts.size());
    ok = mysql_stmt_attr_set(stmt.get(), STMT_ATTR_PREBIND_PARAMS, &count) ==
             0 &&
         mysql_stmt_bind_param(stmt.get(), binds.data()) == 0 &&
         mariadb_stmt_execute_direct(stmt.get(), strict.data(),
                                     strict.size()) == 0;
  } else {
    // Otherwise the session takes the mode first, in a round trip of its own.
    ok =
        mysql_query(connection,
                    (std::string("SET SESSION ") + kStrictMode).c_str()) == 0 &&
        mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) == 0 &&
        mysql_stmt_param_count(stmt.get()) == texts.size() &&
        mysql_stmt_bind_param(stmt.get(), binds.data()) == 0 &&
        mysql_stmt_execute(stmt.get()) == 0;
  }
  // The statement's handle holds its error and takes it along when closed.
  if (!ok && error) {
    *error = mysql_stmt_errno(stmt.get());
    if (*error == 0) *error = mysql_errno(connection);
    if (*error == 0) *error = CR_UNKNOWN_ERROR;
  }
  return ok;
}

namespace {

// The course shared by account maintenance and room records: connect,
// announce, one statement, one result line.
struct Outcome {
  ConnectionNotice notice;
  bool silentWithoutConnection;  // the room operations say nothing then
  const char* success;
  const char* failure;
};

bool runOperation(const Outcome& outcome, const RunStatement& statement) {
  Attempt attempt = connectAndRun(outcome.notice, statement);
  if (!attempt.announced && outcome.silentWithoutConnection) return false;
  message(attempt.ok ? outcome.success : outcome.failure);
  return attempt.ok;
}

std::string decimal(std::int32_t value) { return std::to_string(value); }

}  // namespace

// ---------------------------------------------------------------------------
// Account maintenance

bool createAccount(std::int32_t id, std::string nome, std::string email,
                   std::string CPF, std::string celular) {
  static const Outcome outcome{ConnectionNotice::C, false,
                               "Account creation successful.",
                               "Failed to create account! "};
  const std::string sql =
      "INSERT INTO usuario (id, nome, email, CPF, celular) VALUES (" +
      decimal(id) + ", ?, ?, ?, ?)";
  return runOperation(outcome, [&](MYSQL* handle, unsigned int& error) {
    return runPrepared(handle, sql, {nome, email, CPF, celular},
                       Execution::automatic, &error);
  });
}

namespace {

struct Update {
  const char* column;
  Outcome outcome;
};

const Update kName{"nome",
                   {ConnectionNotice::A, false, "nome alterado com sucesso",
                    "alteracao do nome deu ruim"}};
const Update kEmail{"email",
                    {ConnectionNotice::A, false, "email alterado com sucesso",
                     "alteracao do email deu ruim"}};
const Update kCelular{
    "celular",
    {ConnectionNotice::A, false, "celular alterado com sucesso",
     "alteracao do celular deu ruim"}};
const Update kCPF{"CPF",
                  {ConnectionNotice::A, false, "CPF alterado com sucesso",
                   "alteracao do CPF deu ruim"}};

void update(const Update& change, std::int32_t id, const std::string& text) {
  const std::string sql = std::string("UPDATE usuario SET ") + change.column +
                          " = ? WHERE id = " + decimal(id);
  runOperation(change.outcome, [&](MYSQL* handle, unsigned int& error) {
    return runPrepared(handle, sql, {text}, Execution::automatic, &error);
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

const RoomRecord kEntry{
    "sala",
    "hora_entrada",
    {ConnectionNotice::D, true, "Entrou na sala com sucesso - PORTA ABERTA",
     "Falha ao entrar na sala! - PORTA FECHADA! "}};
const RoomRecord kExit{
    "sala_saida",
    "horario_saida",
    {ConnectionNotice::D, true, "saiu da sala com sucesso - PORTA ABERTA",
     "Falha ao sair na sala! - PORTA FECHADA! "}};
const Outcome kRemoval{ConnectionNotice::D, true,
                       "Removido da sala, falta acionar a porta....",
                       "Falha ao tentar sair da sala "};

void record(const RoomRecord& room, std::int32_t id, const std::string& usuario,
            std::int32_t hour) {
  const std::string sql = std::string("INSERT INTO ") + room.table +
                          " (usuario, id, " + room.hourColumn +
                          ") VALUES (?, " + decimal(id) + ", " + decimal(hour) +
                          ")";
  runOperation(room.outcome, [&](MYSQL* handle, unsigned int& error) {
    return runPrepared(handle, sql, {usuario}, Execution::automatic, &error);
  });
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
  const std::string sql = "DELETE FROM sala WHERE id=" + decimal(id);
  bool removed = runOperation(kRemoval, [&](MYSQL* handle, unsigned int&) {
    return mysql_query(handle, sql.c_str()) == 0;
  });
  // Whoever leaves the room is recorded as an exit.
  if (removed) userToSalaSaida(id, std::move(usuario), horario_saida);
}

// ---------------------------------------------------------------------------
// Connection check

MYSQL_RES* Perform_Query(MYSQL* connection, const char* query) {
  if (mysql_query(connection, query) == 0) return mysql_use_result(connection);
  out("MySQL query error : ");
  out(mysql_error(connection));
  out("\n");
  flushOutput();
  std::exit(1);
}

int inicializaMySQL() {
  Connection connection = openConnection(connectionSettings());
  MYSQL* connect = connection.handle.get();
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
