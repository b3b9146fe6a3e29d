// chamada_evento itself: its migration runs twice, its triggers refuse
// change and removal, one start per muster number, and the board's account
// may only add to it.
#include <gtest/gtest.h>

#include "muster_harness.h"

using intercom::core::ConnectionSettings;
using intercom::core::Handle;

namespace {

// The first start is already in the table when the migration runs the second time, so a rerun that
// rebuilt the table would lose it and the row check further down would fail.
TEST(MusterSchema, MigrationTwiceAndNoRowEverChanges) {
  TestDatabase db(Layout::roomKeysAndHistory);
  const std::string migration =
      readFile(std::string(INTERCOM_DB_FOLDER) + "/migrate-add-chamada-evento.sql");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    db.exec(migration);
    // Counted after each run and for this table alone: the second run must leave two triggers,
    // neither failing on the existing ones nor dropping them.
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                      "EVENT_OBJECT_SCHEMA = DATABASE() AND EVENT_OBJECT_TABLE "
                      "= 'chamada_evento'"),
              (Rows{{"2"}}));
    // The run number serves as the muster number, so the two passes write musters 1 and 2 and
    // their starts do not collide. Each row draws a fresh random key.
    db.exec(
        "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, por, "
        "endereco, em_utc) VALUES (RANDOM_BYTES(16), 0, " +
        std::to_string(run) + ", 1, 'inicio', 'ana', '::1', UTC_TIMESTAMP())");
  }
  // The same columns as the schema's table.
  TestDatabase current;
  // Sorting by ordinal position makes the order of the columns part of the comparison, along with
  // type, nullability, default and extra. A column added to the schema but not to the migration,
  // or put in another place, fails here.
  const std::string columns =
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA "
      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'chamada_evento' ORDER BY ORDINAL_POSITION";
  EXPECT_EQ(db.rows(columns), current.rows(columns));
  Handle admin = adminConnection(db.name());
  // The last statement touches a single row by its muster number, so the guard is tested on a
  // narrow delete as well as on whole-table ones.
  for (const char* change :
       {"UPDATE chamada_evento SET por = 'bia'", "DELETE FROM chamada_evento",
        "DELETE FROM chamada_evento WHERE chamada = 1"}) {
    SCOPED_TRACE(change);
    EXPECT_NE(mysql_query(admin.get(), change), 0);
    // 1644 is the server's code for an error raised by SIGNAL. It shows that the statement got
    // past the privilege check and was stopped by a trigger; a missing grant would give 1142.
    EXPECT_EQ(mysql_errno(admin.get()), 1644u) << mysql_error(admin.get());
  }
  EXPECT_EQ(db.rows("SELECT chamada, por FROM chamada_evento ORDER BY evento"),
            (Rows{{"1", "ana"}, {"2", "ana"}}));
  // One start per muster number.
  EXPECT_NE(mysql_query(admin.get(),
                        "INSERT INTO chamada_evento (chave, linha, chamada, "
                        "passo, tipo, por, endereco, em_utc) VALUES "
                        "(RANDOM_BYTES(16), 0, 1, 1, 'inicio', 'bia', '::1', "
                        "UTC_TIMESTAMP())"),
            0);
  // 1062 is a duplicate entry. The key is random and new, so what collides is the muster's start:
  // muster 1 has one from the first run, and another author makes no difference.
  EXPECT_EQ(mysql_errno(admin.get()), 1062u);
}

// The board's account adds musters and reads them, and writes nothing else.
TEST(MusterSchema, TheBoardsAccountMayOnlyAddMusters) {
  TestDatabase db;
  // This one person gives the muster a roster of one, which the marks below address as person 1
  // and the row counts at the end rely on.
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  ScriptAccount account(db, true);
  const Env env = account.env();
  ConnectionSettings settings = db.settings();
  // Only the board uses the restricted account. The checks through db keep their own connection,
  // so they can read what that account cannot.
  settings.mainDbUser = *env.at("INTERCOM_DB_USER");
  settings.mainDbPass = "secret";
  {
    MusterHarness board(settings);
    board.setRoom({{7, "ana", std::nullopt}}, "2026-12-15T09:00:00.000Z");
    const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
    ASSERT_EQ(start.status, 201) << start.body;
    const std::string m = "/api/musters/" + start.json()["id"].dump();
    EXPECT_EQ(board.post(m + "/marks", R"({"person":1,"status":"safe"})").status, 200);
    EXPECT_EQ(board.post(m + "/close").status, 200);
    // Closing and opening again makes the board load its musters from the table, which exercises
    // SELECT under this account after the INSERTs above.
    board.close();
    board.open();
    EXPECT_EQ(board.get("/api/musters").json()["musters"].size(), 1u);
  }
  // Exactly these grants: the guards refuse a change to everyone, but the
  // account is not even given one.
  const std::string grantee =
      "'" + *env.at("INTERCOM_DB_USER") + "'@'127.0.0.1'";
  // The whole list is compared, so one grant too many fails as surely as one missing. GRANTEE
  // contains single quotes itself, hence the double quotes around the value.
  EXPECT_EQ(db.rows("SELECT TABLE_NAME, PRIVILEGE_TYPE FROM "
                    "information_schema.TABLE_PRIVILEGES WHERE GRANTEE = \"" +
                    grantee + "\" ORDER BY TABLE_NAME, PRIVILEGE_TYPE"),
            (Rows{{"chamada_evento", "INSERT"},
                  {"chamada_evento", "SELECT"},
                  {"sala", "SELECT"},
                  {"sala_historico", "SELECT"},
                  {"sala_saida", "SELECT"}}));
  // A grant on the whole schema does not appear among the table privileges, so it needs this count
  // of its own.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM information_schema.SCHEMA_PRIVILEGES "
                    "WHERE GRANTEE = \"" + grantee + "\""),
            (Rows{{"0"}}));
  Handle session = account.session();
  ASSERT_TRUE(session);
  for (const std::string refused :
       {"UPDATE chamada_evento SET por = 'x'", "DELETE FROM chamada_evento",
        "TRUNCATE TABLE chamada_evento", "DROP TABLE chamada_evento",
        "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('x', 1, 1)",
        "UPDATE sala SET hora_entrada = 1", "DELETE FROM sala",
        "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('x', 1, 1)",
        "INSERT INTO sala_historico (registro, tipo, em_utc) VALUES (1, "
        "'entrada', NOW())",
        "INSERT INTO usuario (id, nome) VALUES (99, 'x')",
        "SELECT email FROM usuario", "CREATE TABLE extra (a INT)",
        "ALTER TABLE chamada_evento ADD COLUMN extra INT"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(mysql_query(session.get(), refused.c_str()), 0);
    // The code has to be read before the next statement on this session, which would replace it.
    const unsigned code = mysql_errno(session.get());
    // Not granted (1142, 1044), or refused by the table's guard (1644).
    EXPECT_TRUE(code == 1142 || code == 1044 || code == 1644)
        << code << ": " << mysql_error(session.get());
  }
  // Four rows are the start, its one roster row, the mark and the close, so no refused statement
  // added or removed any.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM chamada_evento"), (Rows{{"4"}}));
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala"), (Rows{{"1"}}));
}

}  // namespace
