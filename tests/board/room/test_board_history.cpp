// The room's history as the server keeps it: one row per entry, removal and
// exit, whoever writes the tables; nobody can change it afterwards; the
// migration adds it to an older database, twice without harm; the console's
// least-privilege account still does every room operation; the board's
// account can only read the room tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "board_support.h"
#include "screens.h"

using intercom::core::Handle;

namespace {

using namespace screen;

const char kHistory[] =
    "SELECT registro, id, usuario, hora, tipo FROM sala_historico ORDER BY "
    "evento";

TEST(History, EveryRoomWriteOfTheConsoleLeavesOneRow) {
  TestDatabase db;
  expectRun("two entries, a removal, a re-entry",
            "9 7 ana 8\n9 8 bia 9\n10 7 ana 12\n9 7 ana 13\n", envFor(db),
            {entryScreen(true), entryScreen(true), exitScreen(true),
             entryScreen(true)});
  EXPECT_EQ(db.rows(kHistory), (Rows{{"1", "7", "ana", "8", "entrada"},
                                     {"2", "8", "bia", "9", "entrada"},
                                     {"1", "7", "ana", "8", "remocao"},
                                     {"1", "7", "ana", "12", "saida"},
                                     {"3", "7", "ana", "13", "entrada"}}));
  // Each event has the server's time, in the order of the events.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico a JOIN "
                    "sala_historico b ON b.evento = a.evento + 1 WHERE "
                    "b.em_utc < a.em_utc"),
            (Rows{{"0"}}));
  // An entry's time is the sala row's own insert time.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala s JOIN sala_historico h ON "
                    "h.registro = s.registro AND h.tipo = 'entrada' WHERE "
                    "h.em_utc = s.registrado_em_utc"),
            (Rows{{"2"}}));
}

TEST(History, WritesOfAnyClientAreRecordedAndTheHistoryCannotBeChanged) {
  TestDatabase db;
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('x', 1, 2), "
      "('y', 2, 3)");
  db.exec("DELETE FROM sala");
  EXPECT_EQ(db.rows("SELECT tipo, COUNT(*) FROM sala_historico GROUP BY tipo "
                    "ORDER BY tipo"),
            (Rows{{"entrada", "2"}, {"remocao", "2"}}));
  Handle admin = adminConnection(db.name());
  for (const char* change : {"UPDATE sala_historico SET usuario = 'z'",
                             "DELETE FROM sala_historico WHERE evento = 1",
                             "DELETE FROM sala_historico"}) {
    SCOPED_TRACE(change);
    EXPECT_NE(mysql_query(admin.get(), change), 0);
    EXPECT_EQ(mysql_errno(admin.get()), 1644u) << mysql_error(admin.get());
  }
  EXPECT_EQ(db.rows("SELECT COUNT(*), MIN(usuario) FROM sala_historico"),
            (Rows{{"4", "x"}}));
}

TEST(History, MigrationSeedsTheRoomOnceAndCanRunTwice) {
  TestDatabase db;
  // A database from before the history: the room tables alone, with one
  // row whose insert time is known and one whose time is not.
  db.exec(
      "DROP TRIGGER sala_historico_entrada; DROP TRIGGER "
      "sala_historico_remocao; DROP TRIGGER sala_historico_saida; DROP "
      "TABLE sala_historico");
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 3, 8)");
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada, registrado_em_utc) "
      "VALUES ('ze', 1, 9, NULL)");
  db.exec(
      "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES "
      "('bia', 2, 17)");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("migration run " + std::to_string(run));
    db.exec(readFile(INTERCOM_HISTORY_MIGRATION));
    EXPECT_EQ(db.rows(kHistory), (Rows{{"1", "3", "ana", "8", "entrada"},
                                       {"2", "1", "ze", "9", "entrada"}}));
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico h JOIN sala s "
                      "USING (registro) WHERE h.em_utc = s.registrado_em_utc"),
              (Rows{{"1"}}));
  }
  // The triggers are in place: the next removal is recorded.
  db.exec("DELETE FROM sala WHERE id = 1");
  EXPECT_EQ(db.rows("SELECT usuario, tipo FROM sala_historico ORDER BY evento "
                    "DESC LIMIT 1"),
            (Rows{{"ze", "remocao"}}));
}

TEST(History, TheConsolesOwnAccountStillRecordsEntriesAndRemovals) {
  TestDatabase db;
  ScriptAccount console(db, false);
  expectRun("entry and item 10 as the console's account",
            "9 7 ana 8\n10 7 ana 9\n", console.env(),
            {entryScreen(true), exitScreen(true)});
  EXPECT_EQ(db.rows("SELECT tipo FROM sala_historico ORDER BY evento"),
            (Rows{{"entrada"}, {"remocao"}, {"saida"}}));
  // Its DELETE privilege on the database does not reach the history.
  Handle session = console.session();
  ASSERT_TRUE(session);
  EXPECT_NE(mysql_query(session.get(), "DELETE FROM sala_historico"), 0);
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico"), (Rows{{"3"}}));
}

TEST(History, TheBoardsAccountCanOnlyReadTheRoomTables) {
  TestDatabase db;
  db.exec("INSERT INTO usuario VALUES (7, 'ana', 'ana@x.br', '123', '999')");
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  ScriptAccount board(db, true);
  Handle session = board.session();
  ASSERT_TRUE(session);
  for (const char* allowed :
       {"SELECT COUNT(*) FROM sala", "SELECT COUNT(*) FROM sala_saida",
        "SELECT COUNT(*) FROM sala_historico"}) {
    SCOPED_TRACE(allowed);
    EXPECT_EQ(select(session.get(), allowed).size(), 1u);
  }
  for (const std::string refused :
       {"SELECT email FROM usuario", "SELECT COUNT(*) FROM usuario",
        "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('x', 1, 1)",
        "DELETE FROM sala", "UPDATE sala SET hora_entrada = 1",
        "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('x', 1, "
        "1)",
        "INSERT INTO sala_historico (registro, tipo, em_utc) VALUES (1, "
        "'entrada', NOW())",
        "CREATE TABLE extra (a INT)", "DROP TABLE sala"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(mysql_query(session.get(), refused.c_str()), 0);
    EXPECT_TRUE(mysql_errno(session.get()) == 1142 ||
                mysql_errno(session.get()) == 1044)
        << mysql_errno(session.get()) << ": " << mysql_error(session.get());
  }
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala"), (Rows{{"1"}}));
}

}  // namespace
