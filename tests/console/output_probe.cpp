// A program of its own that uses the registry, the connection check and a
// listing and writes lines of its own between their calls, with std::cout
// and printf, so that a test can read its whole standard output.
// OUTPUT_PROBE_END=exit ends it with exit() instead of a return from main.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "model/vetUsuario.h"
#include "store/database.h"

int main() {
  using namespace intercom::console;
  if (!useSettingsFromEnvironment()) return 2;

  std::cout << "program: start\n";
  VetUsuario registry;
  registry.inclui("99", "123", 7, "ana");
  registry.inclui("98", "456", 8, "bia");
  std::printf("program: %d included\n", 2);
  registry.consulta("ana");
  std::cout << "program: the check" << std::endl;
  inicializaMySQL();
  std::printf("program: after the check\n");
  // A line of ours left open: the listing's lines must come after it.
  std::cout << "program: the room: ";
  listUserInSala();
  std::printf("program: after the listing\n");
  registry.exclui(7);
  std::cout << "program: ";
  registry.listaVet();
  // Both of the registry's last texts end without a line end of the console.
  registry.consulta("ana");
  registry.exclui(8);
  const char* end = std::getenv("OUTPUT_PROBE_END");
  if (end && std::strcmp(end, "exit") == 0) std::exit(0);
  return 0;
}
