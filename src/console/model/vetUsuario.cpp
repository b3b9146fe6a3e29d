#include "model/vetUsuario.h"

#include <utility>

#include "screen/console.h"

namespace intercom::console {

namespace {
const char kNotFound[] = "Usuario nao encontrado! Tente novamente.\n\n";

void line(const char* label, const std::string& value) {
  out(label);
  out(value);
  lineEnd();
}

// What both the listing and a look-up show of a record.
void writeNumberCpfId(const Usuario& usuario) {
  line("Numero Celular: ", usuario.getNumeroCelular());
  line("CPF: ", usuario.getCpf());
  line("ID: ", std::to_string(usuario.getId()));
}
}  // namespace

VetUsuario::VetUsuario() {
  for (std::size_t i = 0; i < vUsuario.size(); ++i) {
    valido[i] = false;
    vUsuario[i].setId(-1);
  }
}

void VetUsuario::listaVet() {
  for (std::size_t i = 0; i < vUsuario.size(); ++i) {
    if (!valido[i]) continue;
    writeNumberCpfId(vUsuario[i]);
    line("Nome: ", vUsuario[i].getNome());
    lineEnd();
  }
}

void VetUsuario::inclui(std::string numeroCelular, std::string cpf,
                        std::int32_t id, std::string nome) {
  for (std::size_t i = 0; i < vUsuario.size(); ++i) {
    if (valido[i]) continue;
    Usuario& usuario = vUsuario[i];
    usuario.setNumeroCelular(std::move(numeroCelular));
    usuario.setCpf(std::move(cpf));
    usuario.setId(id);
    usuario.setNome(std::move(nome));
    valido[i] = true;
    return;
  }
  out("Registro cheio! Usuario nao incluido.\n\n");
}

// A freed slot keeps the texts of whoever it held, and the id of a free slot
// is -1 like any id a caller may pass: only slots in use may answer.
void VetUsuario::exclui(std::int32_t id) {
  for (std::size_t i = 0; i < vUsuario.size(); ++i) {
    if (!valido[i] || vUsuario[i].getId() != id) continue;
    valido[i] = false;
    vUsuario[i].setId(-1);
    out("Usuario Excluido!\n\n");
    return;
  }
  out(kNotFound);
}

void VetUsuario::consulta(std::string nome) {
  for (std::size_t i = 0; i < vUsuario.size(); ++i) {
    if (!valido[i] || vUsuario[i].getNome() != nome) continue;
    writeNumberCpfId(vUsuario[i]);
    return;
  }
  out(kNotFound);
}

}  // namespace intercom::console
