// Every operation the console runs. Each operation opens its own connection,
// runs its statement (item 10: its transaction), writes its outcome to the
// screen, logs why when it failed, and closes the connection.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "failure_log.h"
#include "screen/console.h"
#include "settings.h"
#include "setup/settings_in_use.h"

namespace intercom::console {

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

// Room access records. A failed connect is silent. removeUserSala takes the
// user out of sala and records the exit in sala_saida in one transaction:
// both or neither.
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
// cut) and with the server's lock waits bounded (lockWaitLimits), in one
// round trip where the server offers that. Exposed so
// that both ways can be tested. `sql` must hold exactly one marker per text:
// in one round trip the server has run the statement before a surplus text
// could be noticed. On failure `error`, when given, takes the library's
// account of it (the statement's own, which the connection does not keep).
enum class Execution { automatic, prepareThenExecute };
bool runPrepared(MYSQL* connection, const std::string& sql,
                 const std::vector<std::string_view>& texts,
                 Execution how = Execution::automatic,
                 core::ClientError* error = nullptr);

}  // namespace intercom::console
