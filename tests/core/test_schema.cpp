// The tables' keys, insert times and write keys, and the migrations that
// bring an older database to them: what the console shows stays the same.
#include <gtest/gtest.h>

#include <regex>

#include "screens.h"
#include "support.h"

namespace {

using namespace screen;

// The room tables as an older schema made them: no key, no insert time.
const char kOldRoomTables[] =
    "DROP TABLE sala, sala_saida;"
    "CREATE TABLE sala (usuario VARCHAR(255), id INT, hora_entrada INT) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;"
    "CREATE TABLE sala_saida (usuario VARCHAR(255), id INT, horario_saida "
    "INT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;"
    "INSERT INTO sala VALUES ('ana', 3, 8), ('ze', 1, 9), ('ana', 3, 8);"
    "INSERT INTO sala_saida VALUES ('bia', 2, 17);";

// Every migration, in the order their names give.
void migrate(TestDatabase& db) {
  db.exec(readFile(INTERCOM_MIGRATION_FILE));
  db.exec(readFile(INTERCOM_WRITE_KEY_MIGRATION_FILE));
}

// What the two room listings show, the menus in between included.
std::string roomListings(const TestDatabase& db) {
  ConsoleRun run = runConsole("2\n3\n", envFor(db));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  return run.out;
}

// SHOW CREATE TABLE without the counter's next value, which differs between
// databases with different histories.
std::string definition(TestDatabase& db, const std::string& table) {
  Rows rows = db.rows("SHOW CREATE TABLE " + table);
  if (rows.empty() || rows[0].size() < 2 || !rows[0][1]) return "";
  return std::regex_replace(*rows[0][1], std::regex(" AUTO_INCREMENT=[0-9]+"),
                            "");
}

TEST(Schema, MigrationKeepsRowsAndScreensAndCanRunTwice) {
  TestDatabase db;
  db.exec(kOldRoomTables);
  db.exec(
      "ALTER TABLE usuario DROP INDEX chave_escrita, DROP COLUMN "
      "chave_escrita; INSERT INTO usuario VALUES (3, 'ana', 'a', '1', '2')");
  const std::string before = roomListings(db);
  ASSERT_EQ(before, kMenu + "\n" + kNoticeA + kSalaHeader +
                        "ana 3 8\nze 1 9\nana 3 8\n" + kMenu + "\n" + kNoticeB +
                        kSaidaHeader + "bia 2 17\n" + kMenu + "\n");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("migration run " + std::to_string(run));
    migrate(db);
    EXPECT_EQ(roomListings(db), before);
    // Old rows are numbered in their stored order; when they were recorded
    // is not known.
    EXPECT_EQ(db.rows("SELECT usuario, registro, registrado_em_utc FROM sala "
                      "ORDER BY registro"),
              (Rows{{"ana", "1", std::nullopt},
                    {"ze", "2", std::nullopt},
                    {"ana", "3", std::nullopt}}));
    EXPECT_EQ(db.rows("SELECT usuario, registro, registrado_em_utc FROM "
                      "sala_saida"),
              (Rows{{"bia", "1", std::nullopt}}));
    // Nobody knows which write stored an old row: it has no key.
    for (const char* table : {"usuario", "sala", "sala_saida"})
      EXPECT_EQ(
          db.rows(std::string("SELECT COUNT(chave_escrita) FROM ") + table),
          (Rows{{"0"}}))
          << table;
  }
  // The console writes into the migrated tables, its key with each row.
  ConsoleRun run =
      runConsole("4 5 eva e 1 2\n9 5 eva 9\n10 3 ana 10\n", envFor(db));
  EXPECT_EQ(run.err, "");
  for (const char* table : {"usuario", "sala", "sala_saida"})
    EXPECT_EQ(db.rows(std::string("SELECT id FROM ") + table +
                      " WHERE chave_escrita IS NOT NULL"),
              (Rows{{std::string(table) == "sala_saida" ? "3" : "5"}}))
        << table;

  // A migrated database is the same as a new one.
  TestDatabase fresh;
  for (const char* table : {"usuario", "sala", "sala_saida"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(definition(db, table), definition(fresh, table));
  }
}

// Rows the console records get a number and the server's time in UTC, on a
// new database and a migrated one alike, whatever the session's time zone.
TEST(Schema, RecordsGetNumberAndServerTimeInUtc) {
  for (bool migrated : {false, true}) {
    SCOPED_TRACE(migrated ? "migrated" : "new");
    TestDatabase db;
    if (migrated) {
      db.exec(kOldRoomTables);
      migrate(db);
      db.exec("DELETE FROM sala; DELETE FROM sala_saida");
    }
    ConsoleRun run =
        runConsole("9 5 ana 8\n9 6 bia 9\n10 5 ana 11\n", envFor(db));
    EXPECT_EQ(run.err, "");
    // A session whose time zone is far from UTC records UTC all the same.
    db.exec(
        "SET time_zone = '+09:00'; INSERT INTO sala (usuario, id, "
        "hora_entrada) VALUES ('zona', 9, 9)");
    const std::string recent =
        "ABS(TIMESTAMPDIFF(SECOND, registrado_em_utc, UTC_TIMESTAMP(6))) < 60";
    EXPECT_EQ(db.rows("SELECT usuario, " + recent +
                      ", registro > 0 FROM sala ORDER BY registro"),
              (Rows{{"bia", "1", "1"}, {"zona", "1", "1"}}));
    EXPECT_EQ(db.rows("SELECT usuario, " + recent + " FROM sala_saida"),
              (Rows{{"ana", "1"}}));
  }
}

// A user's removal finds the user's rows through the index, not by reading
// the whole room.
TEST(Schema, RemovalByIdUsesTheIndex) {
  TestDatabase db;
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) SELECT 'u', seq, 8 FROM "
      "seq_1_to_2000");
  Rows plan = db.rows("EXPLAIN DELETE FROM sala WHERE id=77");
  ASSERT_FALSE(plan.empty());
  Rows keyColumn = db.rows(
      "SELECT COUNT(*) FROM information_schema.statistics WHERE "
      "table_schema = DATABASE() AND table_name = 'sala' AND "
      "column_name = 'id' AND seq_in_index = 1");
  EXPECT_EQ(keyColumn, (Rows{{"1"}}));
  bool usesIndex = false;
  for (const Row& row : plan)
    for (const auto& value : row)
      if (value && *value == "sala_por_id") usesIndex = true;
  EXPECT_TRUE(usesIndex) << "EXPLAIN DELETE does not use sala_por_id";
}

}  // namespace
