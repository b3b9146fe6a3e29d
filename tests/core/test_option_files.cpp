// Where the four connection settings come from: a variable that is set
// (even empty) wins, then the MariaDB option files ([client],
// [client-server], [client-mariadb], [intercom]), then the console's
// defaults. Which one a connect used shows in the database it lists, or in
// the failure it logs.
#include <gtest/gtest.h>

#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;

constexpr char kPassword[] = "Opt-Pass-9137";

// An account of the test's own that reaches both databases; dropped when
// the object goes.
class Account {
 public:
  Account(const TestDatabase& a, const TestDatabase& b)
      : admin_(adminConnection()), user_("u_" + a.name()) {
    execute(admin_.get(), "CREATE USER '" + user_ +
                              "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
                              "'");
    for (const TestDatabase* db : {&a, &b})
      execute(admin_.get(), "GRANT ALL ON " + db->name() + ".* TO '" + user_ +
                                "'@'127.0.0.1'");
  }
  ~Account() {
    mysql_query(admin_.get(),
                ("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'").c_str());
  }
  const std::string& user() const { return user_; }

 private:
  Handle admin_;
  std::string user_;
};

struct Case {
  const char* what;
  std::string options;  // the option file
  Env env;              // besides the option file and the log
  std::string lists;    // the user the listing shows; "" when it fails
  std::string logged;   // in the failure log when it fails
};

TEST(OptionFiles, PrecedenceOfTheConnectionSettings) {
  TestDatabase a, b;
  a.exec(
      "INSERT INTO usuario (id, nome, email, CPF, celular) VALUES "
      "(1, 'in_a', 'e', 'c', 'p')");
  b.exec(
      "INSERT INTO usuario (id, nome, email, CPF, celular) VALUES "
      "(2, 'in_b', 'e', 'c', 'p')");
  Account account(a, b);
  const std::string& user = account.user();
  const std::string intercom = "[intercom]\nhost=127.0.0.1\nuser=" + user +
                               "\npassword=" + kPassword +
                               "\ndatabase=" + a.name() + "\n";
  const std::string elsewhere = "[intercom]\nhost=127.0.0.2\nuser=" + user +
                                "\npassword=" + kPassword +
                                "\ndatabase=" + a.name() + "\n";
  const char* serverPort = std::getenv("MYSQL_TCP_PORT");
  ASSERT_NE(serverPort, nullptr) << "MYSQL_TCP_PORT names the test server";
  const std::string port = serverPort;
  const std::vector<Case> cases = {
      {"option file only", intercom, {}, "1 in_a", ""},
      {"database set",
       intercom,
       {{"INTERCOM_DB_NAME", b.name()}},
       "2 in_b",
       ""},
      {"user set",
       intercom,
       {{"INTERCOM_DB_USER", "nobody_here"}},
       "",
       "Access denied for user 'nobody_here'"},
      {"password set",
       intercom,
       {{"INTERCOM_DB_PASSWORD", "Wr0ng-77"}},
       "",
       "Access denied for user '" + user +
           "'@'127.0.0.1' (using password: YES)"},
      {"password set empty",
       intercom,
       {{"INTERCOM_DB_PASSWORD", ""}},
       "",
       "Access denied for user '" + user +
           "'@'127.0.0.1' (using password: NO)"},
      {"host from the option file",
       elsewhere,
       {},
       "",
       "Can't connect to server on '127.0.0.2'"},
      {"host set",
       elsewhere,
       {{"INTERCOM_DB_HOST", "127.0.0.1"}},
       "1 in_a",
       ""},
      {"defaults last", "", {{"INTERCOM_DB_NAME", a.name()}}, "1 in_a", ""},
      // Each of the groups counts; a group of another program does not.
      {"every group",
       "[client]\nuser=" + user + "\n[client-server]\npassword=" + kPassword +
           "\n[client-mariadb]\ndatabase=" + a.name() +
           "\n[mysql]\ndatabase=" + b.name() + "\n[intercom]\nhost=127.0.0.1\n",
       {},
       "1 in_a",
       ""},
      // The port too, over the one MYSQL_TCP_PORT gives.
      {"port from the option file",
       "[intercom]\nport=" + port + "\n",
       {{"MYSQL_TCP_PORT", std::to_string(closedPort())},
        {"INTERCOM_DB_NAME", a.name()}},
       "1 in_a",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile options(c.options), log;
    Env env = c.env;
    env["INTERCOM_DB_OPTION_FILE"] = options.path();
    env["INTERCOM_LOG_FILE"] = log.path();
    ConsoleRun run = runConsole("1\n0\n", env);
    const std::string listing =
        c.lists.empty() ? kUsersFailed
                        : kNoticeA + kUsersHeader + c.lists + " e c p\n";
    EXPECT_EQ(run.out, kMenu + "\n" + listing + kMenu + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (c.lists.empty())
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    else
      EXPECT_EQ(log.text(), "");
    // The log never holds a password, given or read.
    EXPECT_EQ(log.text().find(kPassword), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Wr0ng-77"), std::string::npos) << log.text();
  }
}

}  // namespace
