// One user as the in-memory registry keeps it: no e-mail address, and the
// texts exactly as they were set.
#pragma once

#include <cstdint>
#include <string>

namespace intercom::console {

class Usuario {
 public:
  void setNumeroCelular(std::string numero);
  void setCpf(std::string novocpf);
  void setId(std::int32_t novoid);
  void setNome(std::string novonome);
  std::string getNumeroCelular() const;
  std::string getCpf() const;
  std::int32_t getId() const;
  std::string getNome() const;

 private:
  std::string numeroCelular;
  std::string cpf;
  // -1 is how the registry marks a slot that holds nobody; a record starts
  // out that way rather than with an indeterminate value.
  std::int32_t id = -1;
  std::string nome;
};

}  // namespace intercom::console
