// What the console writes for each operation, piece by piece, so that tests
// can build the screen they expect for any outcome.
#pragma once

#include <cstdint>
#include <string>

namespace screen {

// The four notices hold the same text and differ just in line breaks: B has an extra one in front,
// C an extra one behind, D both. Expected screens are built from these exact strings, so picking
// the wrong variant makes a comparison fail.
const std::string kNoticeA = "Connection done\n";
const std::string kNoticeB = "\nConnection done\n";
const std::string kNoticeC = "Connection done\n\n";
const std::string kNoticeD = "\nConnection done\n\n";

// The gaps are part of the expected text: cpf is followed by two tabs, and the two room headers
// below part id from the hour with a space.
const std::string kUsersHeader = "id\tnome\temail\tcpf\t\tcelular\n";
const std::string kSalaHeader = "usuario\tid hora_entrada\n";
const std::string kSaidaHeader = "usuario\tid hora_saida\n";
const std::string kUsersFailed = "Error printing all users! \n";
const std::string kSaidaFailed = "Error printing all users in sala_saida! \n";

const std::string kBadNumber = "Entrada invalida: digite um numero inteiro\n";

const std::string kCreatePrompts =
    "DIGITE ID \nDIGITE NOME \nDIGITE EMAIL \nDIGITE CPF \nDIGITE CELULAR \n";
// Two lines and a closing blank line, so a test appends this once for a successful creation.
const std::string kCreated =
    "Account creation successful.\naccount criado com sucesso\n\n";
const std::string kCreateFailed = "Failed to create account! \n";

// Selections 5 to 8: one course, their own column and lines.
struct Update {
  char selection;
  const char* column;
  std::string idPrompt;
  std::string textPrompt;
  std::string success;
  std::string failure;
};
// The entry for '5' alone has prompts that begin with a line break.
const Update kUpdates[] = {
    {'5', "nome", "\nDIGITE ID \n", "\nNOME: \n", "nome alterado com sucesso\n",
     "alteracao do nome deu ruim\n"},
    {'6', "email", "DIGITE ID \n", "EMAIL: \n", "email alterado com sucesso\n",
     "alteracao do email deu ruim\n"},
    {'7', "celular", "DIGITE ID \n", "CELULAR: \n",
     "celular alterado com sucesso\n", "alteracao do celular deu ruim\n"},
    {'8', "CPF", "DIGITE ID \n", "CPF: \n", "CPF alterado com sucesso\n",
     "alteracao do CPF deu ruim\n"},
};

// Adjacent literals join into one string: the prompts follow each other directly, since input sent
// through a pipe is not echoed between them.
const std::string kEntryPrompts =
    "\n Digite o id que esta entrando: \n"
    "\n digite o nome do usuario que vai entrar: \n"
    "\n digite a hora de entrada: \n";
const std::string kEntered = "Entrou na sala com sucesso - PORTA ABERTA\n";
const std::string kEntryFailed = "Falha ao entrar na sala! - PORTA FECHADA! \n";

const std::string kExitPrompts =
    "\n Digite o id que esta saindo: \n"
    "\n digite o nome do usuario que vai sair: \n"
    "\n digite a hora de saida: \n";
const std::string kRemoved = "Removido da sala, falta acionar a porta....\n";
const std::string kRemovalFailed = "Falha ao tentar sair da sala \n";
const std::string kLeft = "saiu da sala com sucesso - PORTA ABERTA\n";
const std::string kExitFailed = "Falha ao sair na sala! - PORTA FECHADA! \n";

// Item 10 with both statements run: the removal, then the recorded exit.
inline std::string exitScreen(bool recorded) {
  // Both outcomes share everything up to the second notice; recorded picks the last line alone.
  return kExitPrompts + kNoticeD + kRemoved + kNoticeD +
         (recorded ? kLeft : kExitFailed);
}

}  // namespace screen
