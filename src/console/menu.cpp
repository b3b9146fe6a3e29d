// The menu loop and the dialogues that feed the database operations.

#include "menu.h"

#include <cstdint>
#include <string>
#include <vector>

#include "store/database.h"

namespace intercom::console {

namespace {

// ---------------------------------------------------------------------------
// Working values

// What the dialogues read; reset at the start of every pass so that nothing
// typed in one pass reaches an operation in a later one.
struct WorkingValues {
  std::int32_t id = 0;
  std::string nome;                // user name (selections 4, 5, 9, 10)
  std::string email;               // selections 4, 6
  std::string cpf;                 // selections 4, 8
  std::string celular;             // selections 4, 7
  std::int32_t hora_entrada = 0;   // selection 9
  std::int32_t horario_saida = 0;  // selection 10
};

// ---------------------------------------------------------------------------
// Menu

const char* const kMenu[] = {
    " \n INTERCOM MENU\n",
    "  ====================================\n",
    "  1.  LISTAR USUARIOS\n",
    "  2.  USUARIOS NA SALA\n",
    "  3.  USUARIOS FORA DA SALA\n",
    "  4.  CRIAR USUARIO\n",
    "  5.  TROCAR NOME\n",
    "  6.  TROCAR EMAIL\n",
    "  7.  TROCAR CELULAR\n",
    "  8.  TROCAR CPF\n",
    "  9.  ENTRADA DE USUARIO\n",
    "  10.  REMOVER USUARIO DA SALA\n",
    "\n",
    "  0.  SAIDA\n",
    "  ====================================\n",
    "  ESCOLHA A SUA SELECAO: \n",
};

// Item 10 is typed as '1' directly followed by '0'; no byte read as a
// selection can take this value.
constexpr int kItemTen = 256;

// ---------------------------------------------------------------------------
// Dialogues

enum class Shown { directly, asMessage };

// One prompt and the read that follows it: a number into `number`, or a word
// into `word` (exactly one of the two is set).
struct Question {
  const char* prompt;
  Shown shown;
  std::int32_t WorkingValues::*number;
  std::string WorkingValues::*word;
};

struct Dialogue {
  int selection;
  std::vector<Question> questions;
  void (*call)(const WorkingValues&);
};

const std::vector<Dialogue>& dialogues() {
  using W = WorkingValues;
  static const std::vector<Dialogue> table = {
      {'4',
       {{"DIGITE ID \n", Shown::directly, &W::id, nullptr},
        {"DIGITE NOME \n", Shown::directly, nullptr, &W::nome},
        {"DIGITE EMAIL \n", Shown::directly, nullptr, &W::email},
        {"DIGITE CPF \n", Shown::directly, nullptr, &W::cpf},
        {"DIGITE CELULAR \n", Shown::directly, nullptr, &W::celular}},
       [](const W& v) {
         if (createAccount(v.id, v.nome, v.email, v.cpf, v.celular))
           message("account criado com sucesso\n");
       }},
      {'5',
       {{"\nDIGITE ID \n", Shown::directly, &W::id, nullptr},
        {"\nNOME: \n", Shown::directly, nullptr, &W::nome}},
       [](const W& v) { changeName(v.id, v.nome); }},
      {'6',
       {{"DIGITE ID \n", Shown::directly, &W::id, nullptr},
        {"EMAIL: \n", Shown::directly, nullptr, &W::email}},
       [](const W& v) { changeEmail(v.id, v.email); }},
      {'7',
       {{"DIGITE ID \n", Shown::directly, &W::id, nullptr},
        {"CELULAR: \n", Shown::directly, nullptr, &W::celular}},
       [](const W& v) { changeCelular(v.id, v.celular); }},
      {'8',
       {{"DIGITE ID \n", Shown::directly, &W::id, nullptr},
        {"CPF: \n", Shown::directly, nullptr, &W::cpf}},
       [](const W& v) { changeCPF(v.id, v.cpf); }},
      {'9',
       {{"\n Digite o id que esta entrando: ", Shown::asMessage, &W::id,
         nullptr},
        {"\n digite o nome do usuario que vai entrar: ", Shown::asMessage,
         nullptr, &W::nome},
        {"\n digite a hora de entrada: ", Shown::asMessage, &W::hora_entrada,
         nullptr}},
       [](const W& v) { userToSala(v.id, v.nome, v.hora_entrada); }},
      {kItemTen,
       {{"\n Digite o id que esta saindo: ", Shown::asMessage, &W::id, nullptr},
        {"\n digite o nome do usuario que vai sair: ", Shown::asMessage,
         nullptr, &W::nome},
        {"\n digite a hora de saida: ", Shown::asMessage, &W::horario_saida,
         nullptr}},
       [](const W& v) { removeUserSala(v.id, v.nome, v.horario_saida); }},
  };
  return table;
}

// Asks every question of the dialogue, then calls its operation. A bad number
// drops the rest of its line and the dialogue; the end of input ends it too.
ReadResult runDialogue(const Dialogue& dialogue, WorkingValues& values,
                       OperatorInput& input) {
  for (const Question& question : dialogue.questions) {
    if (question.shown == Shown::directly)
      out(question.prompt);
    else
      message(question.prompt);
    ReadResult read = question.number
                          ? input.readNumber(values.*question.number)
                          : input.readWord(values.*question.word);
    if (read == ReadResult::invalid) {
      message("Entrada invalida: digite um numero inteiro");
      input.discardLine();
    }
    if (read != ReadResult::ok) return read;
  }
  dialogue.call(values);
  return ReadResult::ok;
}

// ---------------------------------------------------------------------------
// Menu loop

int (*const kListings[])() = {listAllUsers, listUserInSala,
                              listUserInSalaSaida};

}  // namespace

int runMenu(OperatorInput& input) {
  char selection = 0;
  for (;;) {
    WorkingValues values;
    for (const char* text : kMenu) out(text);

    ReadResult read = input.readChar(selection);
    int chosen = static_cast<unsigned char>(selection);
    if (read == ReadResult::ok && selection == '1' && input.takeIf('0'))
      chosen = kItemTen;
    lineEnd();
    if (read == ReadResult::end) return 0;

    if (chosen == '0') return 0;
    if (chosen >= '1' && chosen <= '3') {
      kListings[chosen - '1']();
    } else {
      const Dialogue* dialogue = nullptr;
      for (const Dialogue& candidate : dialogues())
        if (candidate.selection == chosen) dialogue = &candidate;
      if (dialogue) {
        if (runDialogue(*dialogue, values, input) == ReadResult::end) return 1;
      } else {
        out(std::string_view(&selection, 1));
        out("is not a valid menu item.\n");
        lineEnd();
      }
    }
    if (selection == '\0') return 0;
  }
}

}  // namespace intercom::console
