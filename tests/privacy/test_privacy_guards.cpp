// The guards of the history, the musters and the privacy record: a change or
// removal is refused to root, the board's and the console's accounts alike;
// the privacy account may run its two procedures and nothing else; the
// read-only account may read and nothing else; and even through the path,
// only the names and ids may change.
#include <gtest/gtest.h>

#include "privacy_support.h"

using intercom::core::Handle;

namespace {

std::vector<std::string> operator+(std::vector<std::string> a,
                                   const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A few rows in each guarded table.
void someRows(TestDatabase& db) {
  registerPeople(db);
  roomStory(db);
  db.exec(
      "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, pessoa, "
      "id, nome, por, endereco, em_utc) VALUES (RANDOM_BYTES(16), 0, 1, 1, "
      "'inicio', NULL, NULL, NULL, 'mara', '192.0.2.7', UTC_TIMESTAMP()), "
      "(RANDOM_BYTES(16), 1, 1, 1, 'pessoa', 1, 7, 'Ana Lima', 'mara', "
      "'192.0.2.7', UTC_TIMESTAMP())");
}

const char* const kChanges[] = {
    "UPDATE sala_historico SET usuario = 'x'",
    "UPDATE sala_historico SET id = NULL WHERE id = 8",
    "DELETE FROM sala_historico",
    "DELETE FROM sala_historico WHERE id = 8",
    "UPDATE chamada_evento SET nome = 'x'",
    "UPDATE chamada_evento SET endereco = ''",
    "DELETE FROM chamada_evento",
    "INSERT INTO privacidade_caminho VALUES (1)",
    "INSERT INTO privacidade_registro (tipo, em_utc, conta, linhas) VALUES "
    "('apagamento', UTC_TIMESTAMP(), 'x', '{}')",
};

TEST(PrivacyGuards, EveryChangeRefusedToRootTheBoardAndTheConsole) {
  TestDatabase db;
  someRows(db);
  ScriptAccount privacy(db, "--privacy");
  ASSERT_EQ(runPrivacy({"retain", "--history-days", "0"}, privacy.env()).status,
            0);
  ASSERT_EQ(db.rows("SELECT COUNT(*) FROM privacidade_registro"),
            (Rows{{"1"}}));
  const std::string before = everyRow(db);
  ScriptAccount board(db, true), console(db, false);
  struct Who {
    const char* name;
    Handle session;
  } accounts[] = {{"root", adminConnection(db.name())},
                  {"board", board.session()},
                  {"console", console.session()}};
  for (Who& who : accounts) {
    ASSERT_TRUE(who.session) << who.name;
    for (const std::string change :
         std::vector<std::string>(std::begin(kChanges), std::end(kChanges)) +
             std::vector<std::string>{
                 "UPDATE privacidade_registro SET motivo = 'x'",
                 "DELETE FROM privacidade_registro"}) {
      SCOPED_TRACE(std::string(who.name) + ": " + change);
      EXPECT_NE(mysql_query(who.session.get(), change.c_str()), 0);
      // The guard's own refusal (1644), or no privilege at all.
      const unsigned error = mysql_errno(who.session.get());
      EXPECT_TRUE(error == 1644 || error == 1142) << error;
    }
  }
  EXPECT_EQ(everyRow(db), before);
}

TEST(PrivacyGuards, ThePrivacyAccountRunsItsTwoPathsAndNothingElse) {
  TestDatabase db;
  someRows(db);
  ScriptAccount privacy(db, "--privacy"), reader(db, "--privacy-reader");
  const std::string before = everyRow(db);
  Handle session = privacy.session();
  ASSERT_TRUE(session);
  for (const std::string statement :
       std::vector<std::string>(std::begin(kChanges), std::end(kChanges)) +
           std::vector<std::string>{
               "SELECT * FROM usuario", "SELECT nome FROM sala",
               "SELECT * FROM sala_historico", "SELECT * FROM chamada_evento",
               "UPDATE usuario SET nome = 'x'", "DELETE FROM sala",
               "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('x', 1, "
               "1)",
               "CREATE TEMPORARY TABLE privacidade_caminho (aberto INT)",
               "CREATE TABLE extra (a INT)", "DROP TABLE sala_historico",
               "TRUNCATE TABLE sala_historico",
               "DROP PROCEDURE privacidade_apagar",
               "CREATE PROCEDURE p() SELECT 1",
               "DROP TRIGGER sala_historico_sem_alteracao"}) {
    SCOPED_TRACE(statement);
    EXPECT_NE(mysql_query(session.get(), statement.c_str()), 0);
  }
  EXPECT_EQ(everyRow(db), before);
  // Its grants: the two procedures, nothing on a table or the database.
  const std::string grantee =
      "'" + *privacy.env().at("INTERCOM_DB_USER") + "'@'127.0.0.1'";
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM information_schema.TABLE_PRIVILEGES "
                    "WHERE GRANTEE = \"" +
                    grantee + "\""),
            (Rows{{"0"}}));
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM information_schema.SCHEMA_PRIVILEGES "
                    "WHERE GRANTEE = \"" +
                    grantee + "\""),
            (Rows{{"0"}}));
  EXPECT_EQ(db.rows("SELECT Routine_name, Proc_priv FROM mysql.procs_priv "
                    "WHERE User = '" +
                    *privacy.env().at("INTERCOM_DB_USER") +
                    "' ORDER BY Routine_name"),
            (Rows{{"privacidade_apagar", "Execute"},
                  {"privacidade_reter", "Execute"}}));

  // The reader reads and does nothing else, the two paths included.
  Handle reading = reader.session();
  ASSERT_TRUE(reading);
  EXPECT_EQ(select(reading.get(), "SELECT email FROM usuario WHERE id = 7"),
            (Rows{{kAna.email}}));
  for (const std::string statement :
       std::vector<std::string>(std::begin(kChanges), std::end(kChanges)) +
           std::vector<std::string>{"UPDATE usuario SET nome = 'x'",
                                    "CALL privacidade_apagar(7, 'x', TRUE)",
                                    "CALL privacidade_reter(0, 0, 0, FALSE)"}) {
    SCOPED_TRACE(statement);
    EXPECT_NE(mysql_query(reading.get(), statement.c_str()), 0);
  }
  EXPECT_EQ(everyRow(db), before);
}

// Through the path (the temporary table, as only root could make it by
// hand), a name and an id may change; a time, a kind or a row may not.
TEST(PrivacyGuards, ThroughThePathOnlyNamesAndIdsChange) {
  TestDatabase db;
  someRows(db);
  Handle path = adminConnection(db.name());
  execute(path.get(),
          "CREATE TEMPORARY TABLE privacidade_caminho (aberto INT); "
          "INSERT INTO privacidade_caminho VALUES (1)");
  // The path is the session's own: another session of root stays refused.
  Handle other = adminConnection(db.name());
  EXPECT_NE(mysql_query(other.get(), "UPDATE sala_historico SET usuario = 'x'"),
            0);
  const std::string before = everyRow(db);
  for (const char* refused :
       {"UPDATE sala_historico SET em_utc = em_utc - INTERVAL 1 DAY",
        "UPDATE sala_historico SET tipo = 'saida' WHERE tipo = 'entrada'",
        "UPDATE sala_historico SET registro = registro + 100",
        "UPDATE sala_historico SET hora = 1",
        "UPDATE chamada_evento SET em_utc = em_utc - INTERVAL 1 DAY",
        "UPDATE chamada_evento SET situacao = 'safe'",
        "UPDATE chamada_evento SET chamada = 2"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(mysql_query(path.get(), refused), 0);
    EXPECT_EQ(mysql_errno(path.get()), 1644u) << mysql_error(path.get());
  }
  EXPECT_EQ(everyRow(db), before);
  execute(path.get(),
          "UPDATE sala_historico SET usuario = 'Pessoa removida', id = NULL "
          "WHERE id = 7");
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sala_historico WHERE id = 7"),
            (Rows{{"0"}}));
}

}  // namespace
