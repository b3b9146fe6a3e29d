// Database access: the connection settings, opening a connection, and every
// operation the console runs. Each operation opens its own connection, runs
// one statement, writes its outcome to the screen and closes the connection.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "settings.h"

using Handle = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using Result = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

struct Connection {
  Handle handle{nullptr, &mysql_close};  // absent only when out of memory
  bool connected = false;
};
// A fresh handle, connected with port 0, no socket name, no flags, utf8mb4.
Connection openConnection(const ConnectionSettings& settings);

// The line an operation writes once connected, before its statement.
enum class ConnectionNotice {
  A,  // "Connection done\n" directly
  B,  // "\nConnection done\n" directly
  C,  // "Connection done\n" through message
  D,  // "\nConnection done\n" through message
};
void writeNotice(ConnectionNotice notice);

// Listings: 1 when the statement ran (rows or not), 0 when it failed or the
// rows were cut short by an error.
int listAllUsers();
int listUserInSala();
int listUserInSalaSaida();

// Account maintenance. createAccount tells whether the row was accepted.
bool createAccount(std::int32_t id, std::string nome, std::string email,
                   std::string CPF, std::string celular);
void changeName(std::int32_t id, std::string name);
void changeEmail(std::int32_t id, std::string email);
void changeCelular(std::int32_t id, std::string celular);
void changeCPF(std::int32_t id, std::string CPF);

// Room access records. A failed connect is silent.
void userToSala(std::int32_t id, std::string usuario,
                std::int32_t hora_entrada);
void removeUserSala(std::int32_t id, std::string usuario,
                    std::int32_t horario_saida);
void userToSalaSaida(std::int32_t id, std::string usuario,
                     std::int32_t horario_saida);

// Connection check: lists the database's tables. Perform_Query ends the
// process with status 1 when its statement fails.
MYSQL_RES* Perform_Query(MYSQL* connection, const char* query);
int inicializaMySQL();

// Runs `sql` as a prepared statement with `texts` bound as its string
// parameters, in strict SQL mode (a text that does not fit is refused, never
// cut), in one round trip where the server offers that. Exposed so
// that both ways can be tested. `sql` must hold exactly one marker per text:
// in one round trip the server has run the statement before a surplus text
// could be noticed. On a failure `error`, when given, receives its error
// number, which the connection does not keep.
enum class Execution { automatic, prepareThenExecute };
bool runPrepared(MYSQL* connection, const std::string& sql,
                 const std::vector<std::string_view>& texts,
                 Execution how = Execution::automatic,
                 unsigned int* error = nullptr);
