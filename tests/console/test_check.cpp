// The connection check against the real server: in process where it returns,
// and as a whole process where the process itself is what matters (the
// library's default port is fixed once it has started, and a failed query
// ends the process).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "screens.h"
#include "in_process.h"
#include "support.h"

using intercom::console::inicializaMySQL;
using intercom::console::useConnectionSettings;
using intercom::core::ConnectionSettings;
using intercom::core::Handle;

namespace {

using screen::kNoticeA;

const std::string kHeading = "Tables in database meubanco\n";
const std::string kReturned = "check returned\n";

// What the client library itself says when connecting with `settings`
// (on `port`, 0 for its default) fails; empty when the connect succeeds.
std::string connectError(const ConnectionSettings& settings,
                         unsigned port = 0) {
  Handle handle(mysql_init(nullptr), &mysql_close);
  if (mysql_real_connect(handle.get(), settings.mainServer.c_str(),
                         settings.mainDbUser.c_str(),
                         settings.mainDbPass.c_str(),
                         settings.mainDbName.c_str(), port, nullptr, 0))
    return "";
  return mysql_error(handle.get());
}

class Check : public ::testing::Test {
 protected:
  std::string run(const ConnectionSettings& settings) {
    useConnectionSettings(settings);
    CaptureStdout capture;
    inicializaMySQL();
    return capture.finish();
  }
  void TearDown() override { useConnectionSettings(ConnectionSettings{}); }
};

TEST_F(Check, ListsTablesInTheServersOrder) {
  TestDatabase db;
  for (const char* table : {"zz", "Aa", "m_1", "b"})
    db.exec(std::string("CREATE TABLE ") + table + " (a INT)");
  std::string tables;
  for (const Row& row : db.rows("SHOW TABLES")) tables += *row[0] + "\n";
  ASSERT_EQ(db.rows("SHOW TABLES").size(), 11u);
  // The heading names meubanco whatever the database is called.
  EXPECT_EQ(run(db.settings()), kNoticeA + kHeading + tables);
}

TEST_F(Check, DatabaseWithoutTablesGivesTheHeadingOnly) {
  TestDatabase db;
  db.exec(
      "DROP TABLE usuario, sala, sala_saida, sala_historico, chamada_evento, "
      "privacidade_caminho, privacidade_registro");
  EXPECT_EQ(run(db.settings()), kNoticeA + kHeading);
}

TEST_F(Check, FailedConnectShowsTheLibrarysErrorOnly) {
  TestDatabase db;
  ConnectionSettings missing = db.settings();
  missing.mainDbName += "_absent";
  ConnectionSettings stranger = db.settings();
  stranger.mainDbUser = "nobody_here";
  for (const ConnectionSettings& settings : {missing, stranger}) {
    const std::string error = connectError(settings);
    ASSERT_NE(error, "") << settings.mainDbUser << "@" << settings.mainDbName;
    EXPECT_EQ(run(settings), error + "\n");
  }
}

TEST_F(Check, LeavesNoConnectionOpen) {
  TestDatabase db;
  run(db.settings());
  // The server drops a closed session a moment after the client says so; an
  // unclosed one stays for as long as this process lives.
  const std::string others =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
      db.name() + "' AND ID <> CONNECTION_ID()";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (*db.rows(others).at(0).at(0) != "0" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*db.rows(others).at(0).at(0), "0");
}

TEST(CheckProcess, UnreachableServerIsReportedAndTheProcessGoesOn) {
  const int port = closedPort();
  const std::string error = connectError(ConnectionSettings{}, port);
  ASSERT_NE(error, "");
  ConsoleRun run =
      runProgram(CHECK_PROBE, "", {{"MYSQL_TCP_PORT", std::to_string(port)}});
  EXPECT_EQ(run.out, error + "\n" + kReturned);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST(CheckProcess, FailedQueryEndsTheProcessWithStatus1) {
  // Without a database name the session selects none, and "show tables"
  // has nothing to show.
  Handle handle(mysql_init(nullptr), &mysql_close);
  ASSERT_TRUE(mysql_real_connect(handle.get(), "127.0.0.1", "root", "", "", 0,
                                 nullptr, 0))
      << mysql_error(handle.get());
  ASSERT_NE(mysql_query(handle.get(), "show tables"), 0);
  const std::string error = mysql_error(handle.get());

  TempFile log;
  ConsoleRun run =
      runProgram(CHECK_PROBE, "",
                 {{"INTERCOM_DB_NAME", ""}, {"INTERCOM_LOG_FILE", log.path()}});
  // The notice waits in the screen buffer until the error line; both must
  // reach the pipe before the process ends, and nothing may follow.
  EXPECT_EQ(run.out, kNoticeA + "MySQL query error : " + error + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  // The reason is logged before the process ends.
  EXPECT_NE(log.text().find("connection check failed (127.0.0.1:"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(": " + error + "\n"), std::string::npos)
      << log.text();
}

}  // namespace
