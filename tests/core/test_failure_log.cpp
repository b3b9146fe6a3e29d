// Why an operation failed goes to the failure log, one line each: the
// operation, where it went, the client library's error number and text,
// never a password, and not a byte on the operator's screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "screens.h"
#include "in_process.h"
#include "support.h"

using intercom::console::inicializaMySQL;
using intercom::console::useConnectionSettings;
using intercom::core::ConnectionSettings;

namespace {

using namespace screen;

// Given to the console as a wrong password and then looked for in the whole log; the text is
// distinctive enough that a match can't come from anything else there.
constexpr char kPassword[] = "Pw-SeCrEt-4711";

// `tries` stands last with a default, so that a case may leave it out; only the unreachable server
// sets it, to 2.
struct Case {
  const char* what;
  const char* drop;  // table dropped first, or nullptr
  Env env;           // besides the database and the log
  std::string input;
  std::string screen;
  std::string logged;  // what each line holds; "" for no line
  int tries = 1;       // a refused connect is tried once more
};

TEST(FailureLog, OneLinePerFailureAndNothingElse) {
  // Building a std::string from a null pointer is undefined, so an unset variable becomes an empty
  // port.
  const std::string port =
      std::getenv("MYSQL_TCP_PORT") ? std::getenv("MYSQL_TCP_PORT") : "";
  const std::string closed = std::to_string(closedPort());
  const std::vector<Case> cases = {
      {"success", nullptr, {}, "9 1 ana 8", entryScreen(true), ""},
      {"server unreachable",
       nullptr,
       {{"MYSQL_TCP_PORT", closed}},
       "9 1 ana 8",
       kEntryPrompts,
       "room entry failed (127.0.0.1 or the option files' host): error 2002: "
       "Can't connect to server on '127.0.0.1'",
       2},
      {"wrong password",
       nullptr,
       {{"INTERCOM_DB_PASSWORD", kPassword}},
       "1",
       kUsersFailed,
       "listing usuario failed (127.0.0.1 or the option files' host): error "
       "1045: Access denied for user 'root'@'127.0.0.1' (using password: "
       "YES)"},
      {"table missing",
       "sala",
       {},
       "9 1 ana 8",
       entryScreen(false),
       "room entry failed (127.0.0.1:" + port + "): error 1146: Table"},
      {"removal refused",
       "sala",
       {},
       "10 1 ana 9",
       kExitPrompts + kNoticeD + kRemovalFailed,
       "room exit failed (127.0.0.1:" + port + "): error 1146: Table"},
      {"exit record refused",
       "sala_saida",
       {},
       "10 1 ana 9",
       exitScreen(false),
       "room exit record failed (127.0.0.1:" + port + "): error 1146: Table"},
      {"text too long",
       nullptr,
       {},
       "5 1 " + std::string(300, 'n'),
       kUpdates[0].idPrompt + kUpdates[0].textPrompt + kNoticeA +
           kUpdates[0].failure,
       "change nome failed (127.0.0.1:" + port +
           "): error 1406: Data too long"},
      {"listing of a missing table",
       "sala_saida",
       {},
       "3",
       kNoticeB + kSaidaFailed,
       "listing sala_saida failed (127.0.0.1:" + port + "): error 1146: Table"},
  };
  // A timestamp, the program and its process, then the account.
  const std::regex line(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ intercom\\[\\d+\\]: .*\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own database, since a dropped table would spoil the cases after it.
    TestDatabase db;
    // The row must exist for the "text too long" case: an UPDATE that matches no row would not
    // raise error 1406.
    db.exec(
        "INSERT INTO usuario (id, nome, email, CPF, celular) VALUES "
        "(1, 'ana', 'e', 'c', 'p')");
    if (c.drop) db.exec(std::string("DROP TABLE ") + c.drop);
    TempFile log;
    Env env = envFor(db);
    // The case's values go in after those of envFor, so they replace variables of the same name.
    for (const auto& [name, value] : c.env) env[name] = value;
    env["INTERCOM_LOG_FILE"] = log.path();
    expectRun(c.what, c.input, env, {c.screen});
    const std::string text = log.text();
    if (c.logged.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.tries) << text;
    // Each piece keeps its newline, which the pattern requires: "a\nb\n" gives "a\n", then "b\n",
    // and the search from 4 finds no more.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
         at = end + 1) {
      const std::string one = text.substr(at, end + 1 - at);
      EXPECT_TRUE(std::regex_match(one, line)) << one;
      // The leading "]: " ties the expected text to the start of the message, right after the
      // process number; what follows it, such as the table's full name, is left open.
      EXPECT_NE(one.find("]: " + c.logged), std::string::npos) << one;
    }
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
}

// A log that cannot be written changes nothing for the operator.
TEST(FailureLog, UnwritableLogIsPassedOver) {
  // The server is unreachable so that there is a failure to log; the listing must still end in its
  // usual message.
  Env env = unreachableEnv();
  env["INTERCOM_LOG_FILE"] = "/nonexistent/intercom.log";
  expectRun("unwritable log", "1", env, {kUsersFailed});
}

TEST(FailureLog, ConnectionCheckToo) {
  TestDatabase db;
  TempFile log;
  ConnectionSettings settings = db.settings();
  // A name that no database has lets the login pass but makes the server answer 1049.
  settings.mainDbName += "_absent";
  settings.failureLogFile = log.path();
  useConnectionSettings(settings);
  {
    CaptureStdout capture;
    inicializaMySQL();
  }
  // The settings stay in force for the whole process, so later tests would otherwise inherit the
  // absent database and this log.
  useConnectionSettings(ConnectionSettings{});
  EXPECT_NE(log.text().find("connection check failed (127.0.0.1): error "
                            "1049: Unknown database '" +
                            settings.mainDbName + "'"),
            std::string::npos)
      << log.text();
}

}  // namespace
