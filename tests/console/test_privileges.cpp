// The console's own account as db/account.sql makes it (through
// scripts/create-account.sh), on every layout: every operation works with it
// and a password file; it may write only the three tables and only as the
// console does, and it can neither change the schema, nor touch the
// history or the musters, nor reach another database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "layouts.h"
#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;

// Quotes, a backslash, a blank and a non-ASCII letter: the script must carry
// them to the server unchanged.
const std::string kPassword = "pa'ss\\ w\xc3\xb6rd\"";

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class LeastPrivilege : public OnEveryLayout {
 protected:
  LeastPrivilege() : db_(GetParam()) {}

  void SetUp() override {
    static std::atomic<int> counter{0};
    account_ =
        "ic_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    char folder[] = "/tmp/intercom-account-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    dir_ = folder;
    passwordFile_ = dir_ + "/password";
    writePassword(kPassword);
    createAccount();
  }

  void TearDown() override {
    db_.exec("DROP USER IF EXISTS '" + account_ + "'@'127.0.0.1'");
    std::filesystem::remove_all(dir_);
  }

  // The password file as an administrator would keep it: the owner's alone,
  // with the newline an editor adds.
  void writePassword(const std::string& password) {
    std::ofstream(passwordFile_, std::ios::trunc) << password << '\n';
    ASSERT_EQ(chmod(passwordFile_.c_str(), 0600), 0);
  }

  // Runs the shipped script as the test server's administrator.
  void createAccount() {
    const char* port = std::getenv("MYSQL_TCP_PORT");
    ASSERT_TRUE(port) << "MYSQL_TCP_PORT is not set";
    const std::string command =
        std::string(INTERCOM_ACCOUNT_SCRIPT) + " --password-file " +
        shellQuoted(passwordFile_) + " " + account_ + " 127.0.0.1 " +
        db_.name() +
        " -- --no-defaults --protocol=tcp --host=127.0.0.1 --port=" + port +
        " --user=root </dev/null >'" + dir_ + "/script.log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0)
        << command << "\n"
        << std::ifstream(dir_ + "/script.log").rdbuf();
  }

  Env consoleEnv() const {
    return {{"INTERCOM_DB_NAME", db_.name()},
            {"INTERCOM_DB_USER", account_},
            {"INTERCOM_DB_PASSWORD_FILE", passwordFile_}};
  }

  // A session of the account itself; null (with the error) when refused.
  Handle connectAs(const std::string& password, std::string& error) {
    Handle handle(mysql_init(nullptr), &mysql_close);
    if (!mysql_real_connect(handle.get(), "127.0.0.1", account_.c_str(),
                            password.c_str(), db_.name().c_str(), 0, nullptr,
                            0)) {
      error = mysql_error(handle.get());
      handle.reset();
    }
    return handle;
  }

  std::set<std::string> privileges(const std::string& table) {
    std::set<std::string> found;
    for (const Row& row :
         db_.rows("SELECT PRIVILEGE_TYPE FROM information_schema." + table +
                  " WHERE GRANTEE = \"'" + account_ + "'@'127.0.0.1'\""))
      found.insert(*row.at(0));
    return found;
  }

  // The account's grants on tables, as "table: PRIVILEGE".
  std::set<std::string> tablePrivileges() {
    std::set<std::string> found;
    for (const Row& row : db_.rows(
             "SELECT TABLE_NAME, PRIVILEGE_TYPE FROM "
             "information_schema.TABLE_PRIVILEGES WHERE TABLE_SCHEMA = '" +
             db_.name() + "' AND GRANTEE = \"'" + account_ + "'@'127.0.0.1'\""))
      found.insert(*row.at(0) + ": " + *row.at(1));
    return found;
  }

  // What the console does to each of its tables, and nothing else.
  const std::set<std::string> kConsoleGrants = {
      "usuario: SELECT", "usuario: INSERT",    "usuario: UPDATE",
      "sala: SELECT",    "sala: INSERT",       "sala: DELETE",
      "sala_saida: SELECT", "sala_saida: INSERT"};

  TestDatabase db_;
  std::string account_, dir_, passwordFile_;
};

TEST_P(LeastPrivilege, EveryOperationWorksWithTheAccountAndItsPasswordFile) {
  const std::string input =
      "4 1 ana a@x 111 222\n"
      "5 1 bia\n6 1 b@x\n7 1 333\n8 1 444\n"
      "9 1 bia 8\n"
      "1\n2\n"
      "10 1 bia 9\n"
      "2\n3";
  std::vector<std::string> passes = {kCreatePrompts + kNoticeC + kCreated};
  for (size_t i = 0; i < 4; ++i)
    passes.push_back(kUpdates[i].idPrompt + kUpdates[i].textPrompt + kNoticeA +
                     kUpdates[i].success);
  passes.push_back(entryScreen(true));
  passes.push_back(kNoticeA + kUsersHeader + "1 bia b@x 444 333\n");
  passes.push_back(kNoticeA + kSalaHeader + "bia 1 8\n");
  passes.push_back(exitScreen(true));
  passes.push_back(kNoticeA + kSalaHeader);
  passes.push_back(kNoticeB + kSaidaHeader + "bia 1 9\n");
  expectRun("every operation as " + account_, input, consoleEnv(), passes);

  EXPECT_EQ(db_.rows("SELECT id, nome, email, CPF, celular FROM usuario"),
            (Rows{{"1", "bia", "b@x", "444", "333"}}));
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM sala"), (Rows{{"0"}}));
  EXPECT_EQ(db_.rows("SELECT usuario, id, horario_saida FROM sala_saida"),
            (Rows{{"bia", "1", "9"}}));
}

TEST_P(LeastPrivilege, TheAccountWritesOnlyWhatTheConsoleWrites) {
  EXPECT_EQ(privileges("USER_PRIVILEGES"), std::set<std::string>{"USAGE"});
  EXPECT_EQ(privileges("SCHEMA_PRIVILEGES"), std::set<std::string>{});
  EXPECT_EQ(tablePrivileges(), kConsoleGrants);

  // A database whose name differs only where the console's has a '_', which
  // a grant would read as "any character".
  std::string neighbour = db_.name();
  neighbour[neighbour.find('_')] = 'x';
  db_.exec("CREATE DATABASE " + neighbour);
  db_.exec("CREATE TABLE " + neighbour + ".usuario (id INT)");
  // A table of the site's own beside the console's.
  db_.exec("CREATE TABLE outra (a INT)");

  std::string error;
  Handle session = connectAs(kPassword, error);
  ASSERT_TRUE(session) << error;
  const std::string refused[] = {
      "DROP TABLE usuario",
      "ALTER TABLE usuario ADD COLUMN extra INT",
      "CREATE TABLE extra (a INT)",
      "TRUNCATE TABLE sala",
      "CREATE INDEX by_name ON usuario (nome)",
      "DROP DATABASE " + db_.name(),
      "SELECT COUNT(*) FROM " + neighbour + ".usuario",
      "SELECT COUNT(*) FROM mysql.user",
      "GRANT SELECT ON " + db_.name() + ".* TO '" + account_ + "'@'%'",
      // Rows the console never writes so.
      "DELETE FROM usuario",
      "UPDATE sala SET hora_entrada = 0",
      "UPDATE sala_saida SET horario_saida = 0",
      "DELETE FROM sala_saida",
      // Tables that are not the console's, there or not on this layout.
      "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, por, "
      "endereco, em_utc) VALUES (RANDOM_BYTES(16), 0, 999999999999999999, 1, "
      "'inicio', 'x', '::1', UTC_TIMESTAMP())",
      "SELECT COUNT(*) FROM chamada_evento",
      "INSERT INTO sala_historico (registro, id, usuario, hora, tipo, em_utc) "
      "VALUES (1, 1, 'x', 1, 'entrada', UTC_TIMESTAMP())",
      "INSERT INTO outra VALUES (1)",
      "SELECT COUNT(*) FROM outra",
  };
  for (const std::string& sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_NE(mysql_query(session.get(), sql.c_str()), 0);
    const unsigned code = mysql_errno(session.get());
    // Access denied to the database, to the table, or for the command.
    EXPECT_TRUE(code == 1044 || code == 1142 || code == 1227 || code == 1045)
        << code << ": " << mysql_error(session.get());
  }
  db_.exec("DROP DATABASE " + neighbour);
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM information_schema.COLUMNS "
                     "WHERE TABLE_SCHEMA = '" +
                     db_.name() + "' AND COLUMN_NAME = 'extra'"),
            (Rows{{"0"}}));
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM outra"), (Rows{{"0"}}));
  if (GetParam() == Layout::current) {
    EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM chamada_evento"), (Rows{{"0"}}));
  }
}

TEST_P(LeastPrivilege, RunningTheScriptAgainResetsPasswordAndPrivileges) {
  db_.exec("GRANT DROP ON " + db_.name() + ".* TO '" + account_ +
           "'@'127.0.0.1'");
  db_.exec("GRANT DELETE ON " + db_.name() + ".usuario TO '" + account_ +
           "'@'127.0.0.1'");
  const std::string next = "another one";
  writePassword(next);
  createAccount();
  std::string error;
  EXPECT_FALSE(connectAs(kPassword, error)) << "the old password still works";
  EXPECT_TRUE(connectAs(next, error)) << error;
  EXPECT_EQ(privileges("SCHEMA_PRIVILEGES"), std::set<std::string>{});
  EXPECT_EQ(tablePrivileges(), kConsoleGrants);
}

// Made before one of its tables, the account gets the others and the
// script succeeds; run again once the table is there, it gets that one too.
TEST_P(LeastPrivilege, ATableMadeLaterIsGrantedWhenTheScriptRunsAgain) {
  for (const std::string table : {"usuario", "sala_saida"}) {
    SCOPED_TRACE(table);
    db_.exec("RENAME TABLE " + table + " TO later_" + table);
    createAccount();
    std::set<std::string> without;
    for (const std::string& grant : kConsoleGrants)
      if (grant.rfind(table + ": ", 0) != 0) without.insert(grant);
    EXPECT_EQ(tablePrivileges(), without);
    db_.exec("RENAME TABLE later_" + table + " TO " + table);
    createAccount();
    EXPECT_EQ(tablePrivileges(), kConsoleGrants);
  }
}

ON_EVERY_LAYOUT(LeastPrivilege);

}  // namespace
