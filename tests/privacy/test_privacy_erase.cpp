// One person's erasure: gone from every table, from the board's journal and
// from every answer of the board, with the head counts of the past and the
// other person as they were, and a record that tells the erasure without
// the erased data; a board that runs with the journal is refused before
// anything changes; the refusals and statuses; the older layouts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "layouts.h"
#include "muster_harness.h"
#include "privacy_support.h"

namespace {

using Json = nlohmann::json;

const std::vector<double> kTenInstants = {
    31 * kDay,   29.5 * kDay, 25 * kDay,  17 * kDay,   13 * kDay,
    11.5 * kDay, 6 * kDay,    2.5 * kDay, 0.75 * kDay, 60};

// Two musters the board ran with both people in the room: the first closed,
// with Ana marked safe and added again at the assembly point by name; the
// second still open, Ana marked as needing help. The open one stays in the
// journal of `stateDir`.
void twoMusters(TestDatabase& db, const std::string& stateDir) {
  MusterHarness board(db.settings(), stateDir);
  board.setRoom({{kAna.id, kAna.name, "2026-12-15T08:00:00.000Z"},
                 {kBruno.id, kBruno.name, "2026-12-15T08:30:00.000Z"}},
                "2026-12-15T09:00:00.000Z");
  for (const char* close : {"close", ""}) {
    const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
    ASSERT_EQ(start.status, 201) << start.body;
    const std::string m = "/api/musters/" + start.json()["id"].dump();
    ASSERT_EQ(
        board.post(m + "/marks", R"({"person":1,"status":"safe"})").status,
        200);
    ASSERT_EQ(
        board.post(m + "/marks", R"({"person":2,"status":"help"})").status,
        200);
    if (*close) {
      ASSERT_EQ(board
                    .post(m + "/people",
                          R"({"name":")" + kAna.name + R"(","status":"safe"})")
                    .status,
                201);
      ASSERT_EQ(board.post(m + "/close").status, 200);
    }
  }
  // Every action in the database too before the board goes (twelve rows:
  // each start with its two people, the marks, the addition, the close), so
  // that a board started later finds nothing left to store and changes no
  // row.
  std::string rows;
  for (int tries = 0; tries < 400 && rows != "12"; ++tries) {
    if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    rows = *db.rows("SELECT COUNT(*) FROM chamada_evento")[0][0];
  }
  ASSERT_EQ(rows, "12") << "the musters' actions never reached the database";
}

class Erasure : public ::testing::Test {
 protected:
  void SetUp() override {
    registerPeople(db_);
    roomStory(db_);
    twoMusters(db_, state_.path());
  }
  ConsoleRun erase(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"erase", std::to_string(kAna.id),
                                     "--reason", "pedido da titular, art. 18"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runPrivacy(args, account_.env());
  }
  TestDatabase db_;
  TempDir state_;
  ScriptAccount account_{db_, "--privacy"};
};

TEST_F(Erasure, NoTraceAnywhereAndThePastCountsAsBefore) {
  const std::vector<std::string> instants = instantsAgo(db_, kTenInstants);
  const std::vector<long long> before = headCounts(db_, instants);
  ASSERT_EQ(before, (std::vector<long long>{0, 1, 0, 1, 2, 1, 2, 0, 2, 1}));
  const std::string journal = state_.path() + "/musters.journal";
  ASSERT_EQ(foundIn(fileText(journal), {kAna.name}),
            std::vector<std::string>{kAna.name});
  const Rows brunoBefore =
      db_.rows("SELECT * FROM sala_historico WHERE id = 8 ORDER BY evento");
  const Rows brunoAccount = db_.rows("SELECT * FROM usuario WHERE id = 8");

  const ConsoleRun run = erase({"--state-dir", state_.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("sala_historico: 12 rows"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the board's journal"), std::string::npos) << run.out;

  EXPECT_EQ(foundIn(everyRow(db_), kAna.data()), std::vector<std::string>{});
  EXPECT_EQ(foundIn(fileText(journal), kAna.data()),
            std::vector<std::string>{});
  EXPECT_EQ(headCounts(db_, instants), before);
  EXPECT_EQ(
      db_.rows("SELECT * FROM sala_historico WHERE id = 8 ORDER BY evento"),
      brunoBefore);
  EXPECT_EQ(db_.rows("SELECT * FROM usuario WHERE id = 8"), brunoAccount);
  EXPECT_EQ(foundIn(everyRow(db_), {kBruno.name, kBruno.cpf}),
            (std::vector<std::string>{kBruno.name, kBruno.cpf}));
  // No id of hers left anywhere the ids were removed.
  for (const char* table :
       {"usuario", "sala", "sala_saida", "sala_historico", "chamada_evento"})
    EXPECT_EQ(db_.rows(std::string("SELECT COUNT(*) FROM ") + table +
                       " WHERE id = 7"),
              (Rows{{"0"}}))
        << table;
  const Rows record = db_.rows(
      "SELECT tipo, conta LIKE 'ib\\_%@127.0.0.1', motivo, id, linhas FROM "
      "privacidade_registro");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0][0], "apagamento");
  EXPECT_EQ(record[0][1], "1");
  EXPECT_EQ(record[0][2], "pedido da titular, art. 18");
  EXPECT_EQ(record[0][3], std::nullopt);
  EXPECT_EQ(Json::parse(record[0][4].value_or("{}")),
            Json::parse(R"({"usuario": 1, "sala": 0, "sala_saida": 4,
                            "sala_historico": 12, "chamada_evento": 3})"));

  // Every answer of a board started on the erased database and journal.
  {
    BoardServer board(envFor(db_), {"--state-dir", state_.path()});
    ASSERT_TRUE(board.waitForDatabase("ok"));
    std::string answers;
    std::vector<std::string> targets = {"/api/room",
                                        "/api/exits?limit=1000",
                                        "/api/occupancy",
                                        "/api/musters",
                                        "/api/musters/current",
                                        "/api/musters/1",
                                        "/api/musters/2",
                                        "/api/musters/1/report.csv",
                                        "/api/musters/2/report.csv"};
    for (const std::string& at : instants) {
      std::string iso = at;
      iso[10] = 'T';
      targets.push_back("/api/room?at=" + iso + "Z");
    }
    for (const std::string& target : targets) {
      const HttpResponse answer = httpGet(board.port(), target);
      EXPECT_EQ(answer.status, 200) << target;
      answers += answer.body;
    }
    EXPECT_EQ(foundIn(answers, kAna.data()), std::vector<std::string>{});
    // She is still counted, under the neutral name: 12 days ago she and
    // Bruno were in; each muster still has its two people and Ana's marks.
    EXPECT_NE(answers.find("Pessoa removida"), std::string::npos);
    const Json open = Json::parse(httpGet(board.port(), "/api/musters/2").body,
                                  nullptr, false);
    ASSERT_TRUE(open.is_object());
    EXPECT_EQ(open["people"].size(), 2u);
    EXPECT_EQ(open["people"][0]["name"], "Pessoa removida");
    EXPECT_EQ(open["people"][0]["status"], "safe");
  }

  // Once more: nothing left to erase, and no second record.
  const ConsoleRun again = erase({"--state-dir", state_.path()});
  EXPECT_EQ(again.status, 1) << again.out << again.err;
}

// A board that runs with the state folder holds the journal: the erasure is
// refused and says why before it changes anything.
TEST_F(Erasure, ABoardRunningWithTheJournalIsRefusedFirst) {
  const std::string before = everyRow(db_);
  BoardServer board(envFor(db_), {"--state-dir", state_.path()});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  const ConsoleRun run = erase({"--state-dir", state_.path()});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("in use by a board that is running"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("nothing was erased"), std::string::npos) << run.err;
  EXPECT_EQ(everyRow(db_), before);
}

// The journal is the board's: rewritten, it keeps its owner (the service's
// user, not the administrator who erases) and its mode; a folder without a
// journal is left without one.
TEST_F(Erasure, TheJournalStaysTheBoards) {
  const std::string journal = state_.path() + "/musters.journal";
  if (geteuid() != 0) GTEST_SKIP() << "giving the file away needs root";
  ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(journal.c_str(), 0640), 0);
  ASSERT_EQ(erase({"--state-dir", state_.path()}).status, 0);
  struct stat info {};
  ASSERT_EQ(stat(journal.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(foundIn(fileText(journal), {kAna.name}),
            std::vector<std::string>{});

  TempDir empty;
  const ConsoleRun none = runPrivacy({"erase", "8", "--reason", "asked",
                                      "--keep-id", "--state-dir", empty.path()},
                                     account_.env());
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_FALSE(std::filesystem::exists(empty.path() + "/musters.journal"));
}

// With --keep-id the account stays, emptied, under the neutral name; the
// ids stay wherever they were, and the record holds the id.
TEST_F(Erasure, KeepingTheIds) {
  const ConsoleRun run = erase({"--keep-id"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(db_.rows("SELECT * FROM usuario WHERE id = 7"),
            (Rows{{"7", "Pessoa removida", std::nullopt, std::nullopt,
                   std::nullopt}}));
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM sala_historico WHERE id = 7"),
            (Rows{{"12"}}));
  EXPECT_EQ(db_.rows("SELECT id FROM privacidade_registro"), (Rows{{"7"}}));
  // The musters' roster keeps the name the journal did not know about: the
  // state folder was not given, and the output says so.
  EXPECT_NE(run.out.find("not reached (no --state-dir)"), std::string::npos);
  EXPECT_EQ(erase({"--keep-id"}).status, 1);
}

// What is refused, with its status, and nothing changed by any of it.
TEST_F(Erasure, RefusalsChangeNothing) {
  runAt(db_, 0,
        "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('" + kAna.name +
            "', 7, 11)");
  const std::string before = everyRow(db_);
  const Env env = account_.env();
  const ScriptAccount console(db_, "");
  Env away = env;
  away["MYSQL_TCP_PORT"] = std::to_string(closedPort());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    int status;
    const char* says;
  } cases[] = {
      {"no reason", {"erase", "7"}, env, 2, "--reason"},
      {"an empty reason", {"erase", "7", "--reason", "  "}, env, 2, "--reason"},
      {"no id", {"erase", "--reason", "x"}, env, 2, "id"},
      {"an id not a number", {"erase", "7a", "--reason", "x"}, env, 2, "id"},
      {"an unknown option",
       {"erase", "7", "--reason", "x", "--all"},
       env,
       2,
       "--all"},
      {"a reason with her e-mail",
       {"erase", "7", "--reason", "asked by " + kAna.email, "--keep-id"},
       env,
       2,
       "the reason holds data"},
      {"a reason with her name",
       {"erase", "7", "--reason", "ana lima asked", "--keep-id"},
       env,
       2,
       "the reason holds data"},
      {"in the room, the ids to go",
       {"erase", "7", "--reason", "asked"},
       env,
       2,
       "is in the room now"},
      {"the console's account",
       {"erase", "7", "--reason", "asked", "--keep-id"},
       console.env(),
       2,
       "create-account.sh --privacy"},
      {"a state folder that is none",
       {"erase", "7", "--reason", "asked", "--keep-id", "--state-dir",
        "/nonexistent/x"},
       env,
       2,
       "/nonexistent/x"},
      {"nobody",
       {"erase", "99", "--reason", "asked"},
       env,
       1,
       "nothing to erase"},
      {"the server away",
       {"erase", "7", "--reason", "asked", "--keep-id"},
       away,
       3,
       "cannot connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConsoleRun run = runPrivacy(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(everyRow(db_), before);
  }
}

// The layouts sites run: what is there is reached, and what is not is named.
class ErasureOnLayouts : public OnEveryLayout {};

TEST_P(ErasureOnLayouts, ReachesWhatIsThereAndSaysWhatIsNot) {
  TestDatabase db(GetParam());
  registerPeople(db);
  roomStory(db);
  ScriptAccount account(db, "--privacy");
  const std::vector<std::string> args = {"erase", "7", "--reason", "asked"};
  if (GetParam() == Layout::roomKeysAndHistory) {
    // Guards from before the privacy paths refuse them: said, and nothing
    // changed; the migration opens them.
    const std::string before = everyRow(db);
    const ConsoleRun refused = runPrivacy(args, account.env());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("db/migrate-privacy-paths.sql"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(everyRow(db), before);
    addPrivacyPaths(db);
  }
  const ConsoleRun run = runPrivacy(args, account.env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(foundIn(everyRow(db), kAna.data()), std::vector<std::string>{});
  EXPECT_EQ(foundIn(everyRow(db), {kBruno.name, kBruno.email}),
            (std::vector<std::string>{kBruno.name, kBruno.email}));
  EXPECT_NE(run.out.find("sala_saida: 4 rows"), std::string::npos) << run.out;
  const bool bare = GetParam() == Layout::bare;
  EXPECT_EQ(
      run.out.find("sala_historico: not in this database") != std::string::npos,
      bare)
      << run.out;
  EXPECT_EQ(
      run.out.find("the record of this erasure: not kept") != std::string::npos,
      bare)
      << run.out;
  EXPECT_EQ(
      run.out.find("chamada_evento: not in this database") != std::string::npos,
      GetParam() != Layout::current)
      << run.out;
}

ON_EVERY_LAYOUT(ErasureOnLayouts);

}  // namespace
