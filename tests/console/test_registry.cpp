// The in-memory registry of twenty user records: what it writes for each
// operation, and which slot answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "in_process.h"
#include "model/vetUsuario.h"
#include "support.h"

using intercom::console::VetUsuario;

namespace {

// Both exclui and consulta are expected to give this same text when nothing matches. Screens are
// compared whole, so the blank line at the end counts.
const std::string kNotFound = "Usuario nao encontrado! Tente novamente.\n\n";
const std::string kDeleted = "Usuario Excluido!\n\n";
const std::string kFull = "Registro cheio! Usuario nao incluido.\n\n";

struct Person {
  std::string celular;
  std::string cpf;
  std::int32_t id;
  std::string nome;
};

// What a look-up writes for `p`.
std::string found(const Person& p) {
  // Has no name and ends in a single newline; the listing adds the name and the blank line. A
  // change here alters the expected text of look-ups and listings alike.
  return "Numero Celular: " + p.celular + "\nCPF: " + p.cpf +
         "\nID: " + std::to_string(p.id) + "\n";
}
// What the listing writes for `p`.
std::string listed(const Person& p) {
  return found(p) + "Nome: " + p.nome + "\n\n";
}

// The capture has to exist before the action runs, so that the returned text is what that action
// wrote.
std::string screenOf(const std::function<void()>& action) {
  CaptureStdout capture;
  action();
  return capture.finish();
}

// Checks that an insert which finds room writes nothing. A failure is reported but does not stop
// the test, so later steps may then fail as a consequence.
void add(VetUsuario& registry, const Person& p) {
  EXPECT_EQ(screenOf([&] { registry.inclui(p.celular, p.cpf, p.id, p.nome); }),
            "")
      << "inclui " << p.nome;
}

// One operation on a registry and the exact screen it must give.
struct Step {
  std::string what;
  // Takes the registry as an argument instead of holding one, so a step can be built before it is
  // known which registry it will run on.
  std::function<void(VetUsuario&)> action;
  std::string expected;
};

// Steps run in order on the same registry, so each expected screen depends on the steps before it.
void play(VetUsuario& registry, const std::vector<Step>& steps) {
  for (const Step& step : steps)
    EXPECT_EQ(screenOf([&] { step.action(registry); }), step.expected)
        << step.what;
}

std::function<void(VetUsuario&)> lista() {
  return [](VetUsuario& r) { r.listaVet(); };
}
// The id is captured by value because the returned function runs after this call has ended;
// consulta and inclui copy their arguments for the same reason.
std::function<void(VetUsuario&)> exclui(std::int32_t id) {
  return [id](VetUsuario& r) { r.exclui(id); };
}
std::function<void(VetUsuario&)> consulta(std::string nome) {
  return [nome](VetUsuario& r) { r.consulta(nome); };
}
std::function<void(VetUsuario&)> inclui(Person p) {
  return [p](VetUsuario& r) { r.inclui(p.celular, p.cpf, p.id, p.nome); };
}

TEST(Registry, FreshRegistryHoldsNobody) {
  // A free slot carries id -1 and an empty name; neither may answer.
  const std::vector<Step> cases = {
      {"listaVet", lista(), ""},
      {"exclui(-1)", exclui(-1), kNotFound},
      {"exclui(0)", exclui(0), kNotFound},
      {"exclui(min)", exclui(std::numeric_limits<std::int32_t>::min()),
       kNotFound},
      {"consulta(\"\")", consulta(""), kNotFound},
      {"consulta(ana)", consulta("ana"), kNotFound},
  };
  for (const Step& step : cases) {
    // A new registry for each case, so that no case can influence the next; the listing afterwards
    // shows that the failed operation left no record behind.
    VetUsuario registry;
    play(registry, {step, {"listaVet afterwards", lista(), ""}});
  }
}

TEST(Registry, InsertListLookUpDeleteLookUpAgain) {
  const Person ana{"011 99999-0000", "123.456.789-09", 1, "ana"};
  // Empty texts and a negative id other than -1 are still a record: it must be listed, found and
  // deleted like the others.
  const Person bob{"", "", -7, "bob"};
  const Person joao{"+55", "000", std::numeric_limits<std::int32_t>::max(),
                    "jo\xc3\xa3o"};
  const Person dora{"9", "8", 4, "dora"};
  VetUsuario registry;
  for (const Person& p : {ana, bob, joao}) add(registry, p);
  play(
      registry,
      {
          {"list all three", lista(), listed(ana) + listed(bob) + listed(joao)},
          {"look up bob", consulta("bob"), found(bob)},
          {"look up joao", consulta("jo\xc3\xa3o"), found(joao)},
          {"delete bob", exclui(-7), kDeleted},
          {"bob is gone", consulta("bob"), kNotFound},
          {"bob's id is gone", exclui(-7), kNotFound},
          // The freed slot must not answer for the id it now carries.
          {"no slot in use has -1", exclui(-1), kNotFound},
          {"list without bob", lista(), listed(ana) + listed(joao)},
          {"dora takes bob's slot", inclui(dora), ""},
          {"list with dora second", lista(),
           listed(ana) + listed(dora) + listed(joao)},
          {"look up dora", consulta("dora"), found(dora)},
      });
}

TEST(Registry, LowestSlotWinsForSharedIdOrName) {
  // The ids and names overlap crosswise: the first two share id 7, the first and third share the
  // name. Deleting id 7 once must remove only ana7, after which "ana" is answered by ana9.
  const Person ana7{"1", "a", 7, "ana"};
  const Person bia7{"2", "b", 7, "bia"};
  const Person ana9{"3", "c", 9, "ana"};
  VetUsuario registry;
  for (const Person& p : {ana7, bia7, ana9}) add(registry, p);
  play(registry,
       {
           {"first ana answers", consulta("ana"), found(ana7)},
           {"first id 7 goes", exclui(7), kDeleted},
           {"then the other ana", consulta("ana"), found(ana9)},
           {"bia and ana9 remain", lista(), listed(bia7) + listed(ana9)},
           {"second id 7 goes", exclui(7), kDeleted},
           {"no id 7 left", exclui(7), kNotFound},
           {"ana9 remains", lista(), listed(ana9)},
       });
}

TEST(Registry, TwentyOneInserts) {
  std::vector<Person> people;
  // Ids run from 100 to 120, so exclui(105) below frees the slot of people[5], and people[20] is
  // the one too many.
  for (int i = 0; i < 21; ++i)
    people.push_back({"cel" + std::to_string(i), "cpf" + std::to_string(i),
                      100 + i, "nome" + std::to_string(i)});
  VetUsuario registry;
  std::string all20;
  for (int i = 0; i < 20; ++i) {
    add(registry, people[i]);
    all20 += listed(people[i]);
  }
  const Person& extra = people[20];
  // The listing goes by slot, not by age: the newest record is expected sixth, between nome4 and
  // nome6.
  std::string withExtraAtFive;
  for (int i = 0; i < 20; ++i)
    withExtraAtFive += listed(i == 5 ? extra : people[i]);
  play(registry, {
                     {"21st is refused", inclui(extra), kFull},
                     {"the twenty are unchanged", lista(), all20},
                     {"21st is not there", consulta("nome20"), kNotFound},
                     {"free slot 5", exclui(105), kDeleted},
                     {"21st now fits", inclui(extra), ""},
                     {"in slot 5", lista(), withExtraAtFive},
                     {"full again", inclui(people[5]), kFull},
                 });
}

TEST(Registry, NamesMatchByteForByte) {
  const Person upper{"1", "a", 1, "Ana"};
  const Person lower{"2", "b", 2, "ana"};
  const Person shout{"3", "c", 3, "ANA"};
  // The explicit length of 5 keeps the zero byte and the x; without it the string would end at
  // "ana".
  const Person nul{"4", "d", 4, std::string("ana\0x", 5)};
  VetUsuario registry;
  // The order matters: "ana" is stored before the name with the zero byte, so a comparison that
  // stopped at the zero would answer with record 2 instead of 4.
  for (const Person& p : {upper, lower, shout, nul}) add(registry, p);
  play(registry,
       {
           {"Ana", consulta("Ana"), found(upper)},
           {"ana", consulta("ana"), found(lower)},
           {"ANA", consulta("ANA"), found(shout)},
           {"ana\\0x", consulta(std::string("ana\0x", 5)), found(nul)},
           {"aNa", consulta("aNa"), kNotFound},
           {"prefix", consulta("an"), kNotFound},
           {"trailing blank", consulta("ana "), kNotFound},
           {"empty", consulta(""), kNotFound},
       });
}

}  // namespace
