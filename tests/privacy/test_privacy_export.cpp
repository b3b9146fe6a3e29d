// A person's own record: every entry, exit and muster mark of theirs in the
// JSON, with the account as it is now beside the history as it was; the
// short confirmation; the page; only through an account that may read; the
// bare tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "layouts.h"
#include "privacy_support.h"

namespace {

using Json = nlohmann::json;

// Muster 1: Ana on the roster, marked safe by mara, then needing help by
// joao, closed. Muster 2: Ana not on the roster, added at the assembly point
// by her name, and still open. Bruno on both rosters.
void twoMusters(TestDatabase& db) {
  db.exec(
      "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, pessoa, "
      "id, nome, situacao, modalidade, por, endereco, em_utc) VALUES "
      "(RANDOM_BYTES(16), 0, 1, 1, 'inicio', NULL, NULL, NULL, NULL, 'drill', "
      "'mara', '192.0.2.7', '2026-03-01 10:00:00'),"
      "(RANDOM_BYTES(16), 1, 1, 1, 'pessoa', 1, 7, 'Ana Lima', 'unknown', "
      "NULL, 'mara', '192.0.2.7', '2026-03-01 10:00:00'),"
      "(RANDOM_BYTES(16), 2, 1, 1, 'pessoa', 2, 8, 'Bruno Souza', 'unknown', "
      "NULL, 'mara', '192.0.2.7', '2026-03-01 10:00:00'),"
      "(RANDOM_BYTES(16), 0, 1, 2, 'marca', 1, NULL, NULL, 'safe', NULL, "
      "'mara', '192.0.2.7', '2026-03-01 10:01:00'),"
      "(RANDOM_BYTES(16), 0, 1, 3, 'marca', 2, NULL, NULL, 'safe', NULL, "
      "'mara', '192.0.2.7', '2026-03-01 10:01:30'),"
      "(RANDOM_BYTES(16), 0, 1, 4, 'marca', 1, NULL, NULL, 'help', NULL, "
      "'joao', '192.0.2.8', '2026-03-01 10:02:00'),"
      "(RANDOM_BYTES(16), 0, 1, 5, 'encerramento', NULL, NULL, NULL, NULL, "
      "NULL, 'mara', '192.0.2.7', '2026-03-01 10:30:00'),"
      "(RANDOM_BYTES(16), 0, 2, 1, 'inicio', NULL, NULL, NULL, NULL, 'real', "
      "'mara', '192.0.2.7', '2026-04-01 15:00:00'),"
      "(RANDOM_BYTES(16), 1, 2, 1, 'pessoa', 1, 8, 'Bruno Souza', 'unknown', "
      "NULL, 'mara', '192.0.2.7', '2026-04-01 15:00:00'),"
      "(RANDOM_BYTES(16), 0, 2, 2, 'adicao', 2, NULL, 'Ana Lima', 'absent', "
      "NULL, 'joao', '192.0.2.8', '2026-04-01 15:05:00')");
}

TEST(Export, HoldsEveryEntryExitAndMusterOfThePerson) {
  TestDatabase db;
  registerPeople(db);
  roomStory(db);
  twoMusters(db);
  // Corrected since, at the console: the account says so, the history keeps
  // what was true then.
  db.exec("UPDATE usuario SET nome = 'Ana Lima Costa' WHERE id = 7");
  ScriptAccount reader(db, "--privacy-reader");
  TempDir folder;
  const std::string page = folder.path() + "/ana.html";
  const ConsoleRun run =
      runPrivacy({"export", "7", "--html", page}, reader.env());
  ASSERT_EQ(run.status, 0) << run.err;
  const Json record = Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << run.out;
  EXPECT_EQ(record["person"], 7);
  EXPECT_EQ(record["account"], Json({{"id", 7},
                                     {"name", "Ana Lima Costa"},
                                     {"email", kAna.email},
                                     {"cpf", kAna.cpf},
                                     {"mobile", kAna.mobile}}));
  EXPECT_EQ(record["in_room_now"], Json::array());
  ASSERT_EQ(record["exits"].size(), 4u);
  for (const Json& exit : record["exits"]) EXPECT_EQ(exit["name"], "Ana Lima");
  EXPECT_EQ(record["exits"][0]["hour"], 17);
  // Four visits: each an entry, its removal and its exit, in order.
  ASSERT_EQ(record["history"].size(), 12u);
  std::vector<std::string> kinds;
  for (const Json& event : record["history"]) kinds.push_back(event["kind"]);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"entrada", "remocao", "saida", "entrada",
                                      "remocao", "saida", "entrada", "remocao",
                                      "saida", "entrada", "remocao", "saida"}));
  EXPECT_EQ(record["history"][0]["hour"], 8);
  EXPECT_EQ(record["history"][0]["name"], "Ana Lima");
  // Both musters, each with her marks, who made them and when.
  EXPECT_EQ(record["musters"], Json::parse(R"([
    {"muster": 1, "kind": "drill", "started_at": "2026-03-01T10:00:00.000000Z",
     "closed_at": "2026-03-01T10:30:00.000000Z", "person": 1,
     "added_at_the_assembly_point": false, "name": "Ana Lima",
     "in_room_since": null, "marks": [
       {"action": "mark", "status": "safe", "by": "mara",
        "at": "2026-03-01T10:01:00.000000Z"},
       {"action": "mark", "status": "help", "by": "joao",
        "at": "2026-03-01T10:02:00.000000Z"}]},
    {"muster": 2, "kind": "real", "started_at": "2026-04-01T15:00:00.000000Z",
     "closed_at": null, "person": 2, "added_at_the_assembly_point": true,
     "name": "Ana Lima", "in_room_since": null, "marks": [
       {"action": "add", "status": "absent", "by": "joao",
        "at": "2026-04-01T15:05:00.000000Z"}]}])"));
  EXPECT_EQ(foundIn(run.out, {kBruno.name, kBruno.email, kBruno.cpf}),
            std::vector<std::string>{});
  // The page holds the same, escaped, and only its owner may read it.
  const std::string html = fileText(page);
  for (const std::string& piece :
       {kAna.email, kAna.cpf, std::string("Ana Lima Costa"),
        std::string("Chamada 1 (simulado)"),
        std::string("Chamada 2 (emergência real)"),
        std::string("precisa de ajuda"),
        std::string("incluída no ponto de encontro")})
    EXPECT_NE(html.find(piece), std::string::npos) << piece;
  EXPECT_EQ(html.find(kBruno.name), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Export, TheShortConfirmationAndWhatIsRefused) {
  TestDatabase db;
  registerPeople(db);
  ScriptAccount reader(db, "--privacy-reader"), privacy(db, "--privacy");
  const ConsoleRun simple =
      runPrivacy({"export", "7", "--simple"}, reader.env());
  ASSERT_EQ(simple.status, 0) << simple.err;
  const Json confirmation = Json::parse(simple.out, nullptr, false);
  EXPECT_EQ(confirmation["holds_data"], true);
  EXPECT_EQ(confirmation["kinds"], Json({"account"}));
  EXPECT_EQ(simple.out.find(kAna.email), std::string::npos);
  const ConsoleRun nobody = runPrivacy({"export", "99"}, reader.env());
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(Json::parse(nobody.out, nullptr, false)["account"], nullptr);
  // The privacy account may not read: it is told which account reads.
  const ConsoleRun refused = runPrivacy({"export", "7"}, privacy.env());
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--privacy-reader"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
}

class ExportOnLayouts : public OnEveryLayout {};

TEST_P(ExportOnLayouts, WhatTheLayoutHolds) {
  TestDatabase db(GetParam());
  registerPeople(db);
  roomStory(db);
  ScriptAccount reader(db, "--privacy-reader");
  const ConsoleRun run = runPrivacy({"export", "7"}, reader.env());
  ASSERT_EQ(run.status, 0) << run.err;
  const Json record = Json::parse(run.out, nullptr, false);
  EXPECT_EQ(record["exits"].size(), 4u);
  const bool bare = GetParam() == Layout::bare;
  EXPECT_EQ(record["history"].size(), bare ? 0u : 12u);
  EXPECT_EQ(record["exits"][0]["recorded_at"].is_null(), bare);
  Json notKept = Json::array();
  if (bare) notKept.push_back("history");
  if (GetParam() != Layout::current) notKept.push_back("musters");
  EXPECT_EQ(record["not_kept_by_this_database"], notKept);
}

ON_EVERY_LAYOUT(ExportOnLayouts);

}  // namespace
