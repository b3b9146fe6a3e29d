// Every operation the console runs. Each operation opens its own connection,
// runs its statement (item 10: its transaction), writes its outcome to the
// screen, logs why when it failed, and closes the connection.
// What they share lives beside them: the course to the server and its tries
// (retry_engine.h), the way a statement is sent (statements.h), the keyed
// inserts (keyed_insert.h) and the non-blocking wait (server_wait.h).
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection.h"
#include "screen/console.h"
#include "settings.h"
#include "setup/settings_in_use.h"

namespace intercom::console {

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

}  // namespace intercom::console
