/*
 * Stores and returns one user's fields; the text setters move their by-value argument into place,
 * and nothing is validated.
 */
#include "model/Usuariointercom.h"

#include <utility>

namespace intercom::console {

void Usuario::setNumeroCelular(std::string numero) {
  numeroCelular = std::move(numero);
}
void Usuario::setCpf(std::string novocpf) { cpf = std::move(novocpf); }
void Usuario::setId(std::int32_t novoid) { id = novoid; }
void Usuario::setNome(std::string novonome) { nome = std::move(novonome); }

// Returns a copy, so the caller's text survives a later set on this record.
std::string Usuario::getNumeroCelular() const { return numeroCelular; }
std::string Usuario::getCpf() const { return cpf; }
std::int32_t Usuario::getId() const { return id; }
std::string Usuario::getNome() const { return nome; }

}  // namespace intercom::console
