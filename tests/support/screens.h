// What the console writes for each operation, piece by piece, so that tests
// can build the screen they expect for any outcome.
#pragma once

#include <cstdint>
#include <string>

namespace screen {

const std::string kNoticeA = "Connection done\n";
const std::string kNoticeB = "\nConnection done\n";
const std::string kNoticeC = "Connection done\n\n";
const std::string kNoticeD = "\nConnection done\n\n";

const std::string kUsersHeader = "id\tnome\temail\tcpf\t\tcelular\n";
const std::string kSalaHeader = "usuario\tid hora_entrada\n";
const std::string kSaidaHeader = "usuario\tid hora_saida\n";
const std::string kUsersFailed = "Error printing all users! \n";
const std::string kSaidaFailed = "Error printing all users in sala_saida! \n";

// Written after the byte that was read as a selection.
const std::string kInvalid = "is not a valid menu item.\n\n";
const std::string kBadNumber = "Entrada invalida: digite um numero inteiro\n";

const std::string kCreateIdPrompt = "DIGITE ID \n";
const std::string kCreateNamePrompt = "DIGITE NOME \n";
const std::string kCreateEmailPrompt = "DIGITE EMAIL \n";
const std::string kCreatePrompts = kCreateIdPrompt + kCreateNamePrompt +
                                   kCreateEmailPrompt +
                                   "DIGITE CPF \nDIGITE CELULAR \n";
// The operation's own line; the dialogue adds its confirmation.
const std::string kCreateSucceeded = "Account creation successful.\n";
const std::string kCreated =
    kCreateSucceeded + "account criado com sucesso\n\n";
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

const std::string kEntryIdPrompt = "\n Digite o id que esta entrando: \n";
const std::string kEntryPrompts =
    kEntryIdPrompt +
    "\n digite o nome do usuario que vai entrar: \n"
    "\n digite a hora de entrada: \n";
const std::string kEntered = "Entrou na sala com sucesso - PORTA ABERTA\n";
const std::string kEntryFailed = "Falha ao entrar na sala! - PORTA FECHADA! \n";

const std::string kExitIdPrompt = "\n Digite o id que esta saindo: \n";
const std::string kExitPrompts = kExitIdPrompt +
                                 "\n digite o nome do usuario que vai sair: \n"
                                 "\n digite a hora de saida: \n";
const std::string kRemoved = "Removido da sala, falta acionar a porta....\n";
const std::string kRemovalFailed = "Falha ao tentar sair da sala \n";
const std::string kLeft = "saiu da sala com sucesso - PORTA ABERTA\n";
const std::string kExitFailed = "Falha ao sair na sala! - PORTA FECHADA! \n";

// Selection 9 with its statement run.
inline std::string entryScreen(bool recorded) {
  return kEntryPrompts + kNoticeD + (recorded ? kEntered : kEntryFailed);
}

// Item 10 with its removal run: the removal and the exit record both
// committed, or, when the exit record is refused, neither.
inline std::string exitScreen(bool recorded) {
  return kExitPrompts + kNoticeD +
         (recorded ? kRemoved + kNoticeD + kLeft : kExitFailed);
}

}  // namespace screen
