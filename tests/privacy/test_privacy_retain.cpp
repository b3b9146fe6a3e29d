// The retention run: exactly the rows older than each period go (or lose the
// person), the head count at every instant inside the period is as before,
// a second run changes nothing, an open muster and an entry still open stay;
// the periods from the configuration file; the older layouts.
#include <gtest/gtest.h>

#include "layouts.h"
#include "privacy_support.h"

namespace {

// Three musters: one closed 40 days ago, one closed 5 days ago, one started
// 40 days ago and never closed; Ana on each roster, marked by mara from her
// address.
void threeMusters(TestDatabase& db) {
  // Times are in days before now and may be fractions. An empty closedAgo means the muster has no
  // closing row at all, which is what leaves it open.
  struct Muster {
    int number;
    double startedAgo;
    std::optional<double> closedAgo;
  } musters[] = {{1, 40, 39.9}, {2, 6, 5}, {3, 40, std::nullopt}};
  for (const Muster& m : musters) {
    const std::string n = std::to_string(m.number);
    // Builds one parenthesised VALUES tuple. The text in rest must supply exactly four columns,
    // pessoa, id, nome and situacao, because the fixed columns stand on both sides of it. The age
    // is turned into seconds so that a fraction such as 39.9 days survives.
    const auto row = [&](int line, int step, const std::string& kind,
                         const std::string& rest, double ago) {
      return "(RANDOM_BYTES(16), " + std::to_string(line) + ", " + n + ", " +
             std::to_string(step) + ", '" + kind + "', " + rest +
             ", 'mara', '192.0.2.7', UTC_TIMESTAMP(6) - INTERVAL " +
             std::to_string(ago * kDay) + " SECOND)";
    };
    // The roster row shares step 1 with the start and is told apart by its line number. The mark
    // comes 0.01 day, about 14 minutes, after the start and refers to Ana by her roster number 1,
    // not by id or name.
    std::string sql =
        "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, "
        "pessoa, id, nome, situacao, por, endereco, em_utc) VALUES " +
        row(0, 1, "inicio", "NULL, NULL, NULL, NULL", m.startedAgo) + ", " +
        row(1, 1, "pessoa", "1, 7, 'Ana Lima', 'unknown'", m.startedAgo) +
        ", " + row(0, 2, "marca", "1, NULL, NULL, 'safe'", m.startedAgo - 0.01);
    // A closed muster therefore has four rows and the open one three; the row and address totals
    // expected from the retention run rest on this.
    if (m.closedAgo)
      sql += ", " +
             row(0, 3, "encerramento", "NULL, NULL, NULL, NULL", *m.closedAgo);
    db.exec(sql);
  }
}

// One way of running the retention: name becomes the test's suffix, and option is appended to the
// command line, empty for the default of deleting.
struct Mode {
  const char* name;
  std::vector<std::string> option;
};

// GoogleTest finds this by its name and argument type, and prints the mode's name instead of the
// raw bytes of the struct.
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class Retention : public ::testing::TestWithParam<Mode> {};

// Takes the head counts and the rows that must survive before the run, then compares them
// afterwards. Both modes share these checks; only the fate of the older rows differs, removed in
// one and stripped of the person in the other.
TEST_P(Retention, ExactlyTheOlderRowsAndTheCountsInsideThePeriodAsBefore) {
  TestDatabase db;
  registerPeople(db);
  roomStory(db);
  threeMusters(db);
  ScriptAccount account(db, "--privacy");
  const bool anonymise =
      !GetParam().option.empty() && GetParam().option[0] == "--anonymise";
  // Ten instants inside the ten days kept, and what reads at them.
  std::vector<double> inside;
  // Runs from 9.9 days ago down to 9.9 - 9 * 1.05 = 0.45 days ago, so each instant lies inside the
  // ten days. The instants are fixed once, before the run, so that both counts are taken at the
  // same moments.
  for (int i = 0; i < 10; ++i) inside.push_back((9.9 - i * 1.05) * kDay);
  const std::vector<std::string> instants = instantsAgo(db, inside);
  const std::vector<long long> counts = headCounts(db, instants);
  // An entry older than the period still belongs here when its removal falls inside it: without
  // that entry, the person would be missing from the head counts between the start of the period
  // and the removal. Ordering by evento makes the two results comparable row by row.
  const std::string kept =
      "SELECT evento, registro, id, usuario, hora, tipo, em_utc FROM "
      "sala_historico WHERE em_utc >= UTC_TIMESTAMP(6) - INTERVAL 10 DAY "
      "OR (tipo = 'entrada' AND registro IN (SELECT registro FROM "
      "sala_historico WHERE tipo = 'remocao' AND em_utc >= UTC_TIMESTAMP(6) "
      "- INTERVAL 10 DAY)) ORDER BY evento";
  const Rows keptBefore = db.rows(kept);
  // Ana's entry 11 days ago lasted until 3 days ago: it stays whole.
  ASSERT_EQ(db.rows("SELECT COUNT(*) FROM (" + kept +
                    ") k WHERE em_utc < UTC_TIMESTAMP() - INTERVAL 10 DAY"),
            (Rows{{"2"}}));
  const Rows allBefore = db.rows("SELECT COUNT(*) FROM sala_historico");

  // The address period is shorter than the muster period, so addresses can be emptied in musters
  // that are themselves kept.
  std::vector<std::string> args = {
      "retain", "--history-days",   "10", "--musters-days",
      "10",     "--addresses-days", "7"};
  args.insert(args.end(), GetParam().option.begin(), GetParam().option.end());
  const ConsoleRun run = runPrivacy(args, account.env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string done = anonymise ? "anonymised" : "removed";
  // The three addresses are those of muster 3, which stays because it is open but is older than
  // seven days: its start, roster and mark rows. Muster 1's four rows are reported on their own
  // line in both modes.
  for (const std::string& said : std::vector<std::string>{
           "sala_historico: 6 rows " + done, "sala_saida: 2 exits " + done,
           "chamada_evento: 1 muster " + done + " (4 rows)",
           "1 muster started before then and never closed: kept",
           "chamada_evento: 3 addresses emptied",
           std::string("record: number 1")})
    EXPECT_NE(run.out.find(said), std::string::npos) << said << "\n" << run.out;

  EXPECT_EQ(headCounts(db, instants), counts);
  EXPECT_EQ(db.rows(kept), keptBefore);
  // Anonymising keeps the number of rows and replaces the person, including the one who made the
  // marks (por). Deleting lowers the total by the same six rows and leaves muster 2, still inside
  // the period, and muster 3, never closed.
  if (anonymise) {
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico"), allBefore);
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico WHERE usuario = "
                      "'Pessoa removida' AND id IS NULL"),
              (Rows{{"6"}}));
    EXPECT_EQ(db.rows("SELECT DISTINCT nome, id, por FROM chamada_evento "
                      "WHERE chamada = 1 AND tipo = 'pessoa'"),
              (Rows{{"Pessoa removida", std::nullopt, "Pessoa removida"}}));
  } else {
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico"),
              (Rows{{std::to_string(std::stoi(*allBefore[0][0]) - 6)}}));
    EXPECT_EQ(db.rows("SELECT DISTINCT chamada FROM chamada_evento ORDER BY 1"),
              (Rows{{"2"}, {"3"}}));
  }
  // Holds in both modes: an older exit is either gone or no longer carries a name.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_saida WHERE registrado_em_utc "
                    "< UTC_TIMESTAMP() - INTERVAL 10 DAY AND usuario <> "
                    "'Pessoa removida'"),
            (Rows{{"0"}}));
  // Muster 2 began six days ago, inside the seven, and keeps its address. Muster 3 loses its own
  // although its rows stay, and muster 1, where it still exists, has an empty one.
  EXPECT_EQ(db.rows("SELECT chamada, endereco FROM chamada_evento WHERE tipo = "
                    "'inicio' ORDER BY chamada"),
            anonymise ? (Rows{{"1", ""}, {"2", "192.0.2.7"}, {"3", ""}})
                      : (Rows{{"2", "192.0.2.7"}, {"3", ""}}));
  // Exactly one record is expected, naming the mode and all three periods.
  const Rows record = db.rows("SELECT tipo, motivo FROM privacidade_registro");
  EXPECT_EQ(record,
            (Rows{{"retencao", std::string(anonymise ? "anonymise" : "delete") +
                                   ": history 10 days, musters 10 "
                                   "days, addresses 7 days"}}));

  // A second run: nothing more, and no second record.
  const std::string after = everyRow(db);
  const ConsoleRun again = runPrivacy(args, account.env());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("sala_historico: 0 rows"), std::string::npos)
      << again.out;
  EXPECT_EQ(everyRow(db), after);
}

INSTANTIATE_TEST_SUITE_P(Modes, Retention,
                         ::testing::Values(Mode{"delete", {}},
                                           Mode{"anonymise", {"--anonymise"}}),
                         [](const auto& info) { return info.param.name; });

// The site's periods in its configuration file; the command line wins, and
// a period given nowhere keeps everything.
TEST(RetentionSettings, TheFileTheCommandLineAndNothing) {
  // The runs share one database, so each starts from what the previous one left, and their order
  // matters to the row counts.
  TestDatabase db;
  registerPeople(db);
  roomStory(db);
  ScriptAccount account(db, "--privacy");
  TempFile config("history-days = 20\nretention = delete\n");
  Env env = account.env();
  env["INTERCOM_PRIVACY_CONFIG"] = config.path();
  const std::string untouched = everyRow(db);
  // Here keep overrides the file's 20 days, and no other period is set, so nothing may change.
  EXPECT_NE(runPrivacy({"retain", "--history-days", "keep"}, env)
                .out.find("everything is kept"),
            std::string::npos);
  EXPECT_EQ(everyRow(db), untouched);
  const ConsoleRun file = runPrivacy({"retain"}, env);
  ASSERT_EQ(file.status, 0) << file.err;
  // 30 and 29 days ago: Ana's first visit, its exit.
  EXPECT_NE(file.out.find("sala_historico: 3 rows removed"), std::string::npos)
      << file.out;
  // The 11 days win over the file's 20. The three rows are additional ones, since the run before
  // already removed those older than 20 days.
  const ConsoleRun line = runPrivacy({"retain", "--history-days", "11"}, env);
  EXPECT_NE(line.out.find("sala_historico: 3 rows removed"), std::string::npos)
      << line.out;
  TempFile bad("history-days = twenty\n");
  env["INTERCOM_PRIVACY_CONFIG"] = bad.path();
  const ConsoleRun refused = runPrivacy({"retain"}, env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find(bad.path() + ": line 1"), std::string::npos)
      << refused.err;
  // A configuration file that is named but cannot be found stops the run with status 2; it is not
  // treated as if no periods were set.
  env["INTERCOM_PRIVACY_CONFIG"] = "/nonexistent/privacy.conf";
  EXPECT_EQ(runPrivacy({"retain"}, env).status, 2);
}

class RetentionOnLayouts : public OnEveryLayout {};

// What each layout lets the retention reach, said plainly.
TEST_P(RetentionOnLayouts, SaysWhatItCanAndCannotReach) {
  TestDatabase db(GetParam());
  registerPeople(db);
  roomStory(db);
  // Done before the account is made and the run starts, as this layout must remove the same six
  // history rows as the current one.
  if (GetParam() == Layout::roomKeysAndHistory) addPrivacyPaths(db);
  ScriptAccount account(db, "--privacy");
  const ConsoleRun run =
      runPrivacy({"retain", "--history-days", "10", "--musters-days", "10"},
                 account.env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const bool bare = GetParam() == Layout::bare;
  // Each text is checked both ways: it must appear where expected is true and be absent elsewhere,
  // so a layout cannot claim a limit it does not have.
  struct Said {
    std::string text;
    bool expected;
  } said[] = {
      {"sala_historico: not in this database", bare},
      {"sala_historico: 6 rows removed", !bare},
      {"sala_saida: not reached: this database keeps no time", bare},
      {"chamada_evento: not in this database", GetParam() != Layout::current},
      {"record: not kept", bare},
  };
  for (const Said& s : said)
    EXPECT_EQ(run.out.find(s.text) != std::string::npos, s.expected)
        << s.text << "\n"
        << run.out;
  // The two older rows left are entries whose removal falls inside the ten days. The bare layout
  // has no history table to query.
  if (!bare)
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico WHERE em_utc < "
                      "UTC_TIMESTAMP() - INTERVAL 10 DAY"),
              (Rows{{"2"}}));
}

ON_EVERY_LAYOUT(RetentionOnLayouts);

}  // namespace
