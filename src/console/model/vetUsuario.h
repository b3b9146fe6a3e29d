// A fixed registry of twenty user records held in memory, apart from the
// database. It reports on the screen through the console's output.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "model/Usuariointercom.h"

namespace intercom::console {

class VetUsuario {
 public:
  // Every slot free, with id -1.
  VetUsuario();
  // Writes every slot in use, lowest first, each followed by an empty line.
  void listaVet();
  // Fills the lowest free slot; says so when all twenty are taken. Neither
  // ids nor names need to be unique.
  void inclui(std::string numeroCelular, std::string cpf, std::int32_t id,
              std::string nome);
  // Frees the lowest slot in use that carries `id`.
  void exclui(std::int32_t id);
  // Writes number, CPF and id of the lowest slot in use named exactly `nome`.
  void consulta(std::string nome);

 private:
  std::array<Usuario, 20> vUsuario;
  std::array<bool, 20> valido;
};

}  // namespace intercom::console
