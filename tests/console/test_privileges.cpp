// The console's own account as db/account.sql makes it (through
// scripts/create-account.sh): every operation works with it and a password
// file, and it can neither change the schema nor reach another database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

class LeastPrivilege : public ::testing::Test {
 protected:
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

  TestDatabase db_;
  std::string account_, dir_, passwordFile_;
};

TEST_F(LeastPrivilege, EveryOperationWorksWithTheAccountAndItsPasswordFile) {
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

TEST_F(LeastPrivilege, TheAccountCannotChangeTheSchemaNorReachAnotherDatabase) {
  EXPECT_EQ(privileges("USER_PRIVILEGES"), std::set<std::string>{"USAGE"});
  EXPECT_EQ(privileges("SCHEMA_PRIVILEGES"),
            (std::set<std::string>{"DELETE", "INSERT", "SELECT", "UPDATE"}));
  EXPECT_EQ(privileges("TABLE_PRIVILEGES"), std::set<std::string>{});

  // A database whose name differs only where the console's has a '_', which
  // a grant would read as "any character".
  std::string neighbour = db_.name();
  neighbour[neighbour.find('_')] = 'x';
  db_.exec("CREATE DATABASE " + neighbour);
  db_.exec("CREATE TABLE " + neighbour + ".usuario (id INT)");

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
  EXPECT_EQ(db_.rows("SHOW TABLES").size(), 7u);
}

TEST_F(LeastPrivilege, RunningTheScriptAgainResetsPasswordAndPrivileges) {
  db_.exec("GRANT DROP ON " + db_.name() + ".* TO '" + account_ +
           "'@'127.0.0.1'");
  const std::string next = "another one";
  writePassword(next);
  createAccount();
  std::string error;
  EXPECT_FALSE(connectAs(kPassword, error)) << "the old password still works";
  EXPECT_TRUE(connectAs(next, error)) << error;
  EXPECT_EQ(privileges("SCHEMA_PRIVILEGES"),
            (std::set<std::string>{"DELETE", "INSERT", "SELECT", "UPDATE"}));
}

}  // namespace
