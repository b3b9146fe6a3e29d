// The console when the database fails under it: a server killed in the middle
// of a listing, a server restarted between two operations, a server out of
// reach, a table missing. The operator always gets an answer, never a
// half-done listing that looks whole, and the menu goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;

const int kListedRows = 300000;

// Row `id` of the long listing, as the database fills it and the console
// writes it; wide rows, so that no socket buffer can hold the whole table.
std::string longRow(int id) {
  const std::string n = std::to_string(id);
  return n + " usuario-" + n + "-" + std::string(120, 'n') + " u" + n +
         "@example.com " + std::string(n.size() < 11 ? 11 - n.size() : 0, '0') +
         n + " +55" + n;
}

TEST(Faults, ServerKilledInTheMiddleOfALongListing) {
  PrivateServer server;
  {
    Handle admin = adminConnection(server.port(), "meubanco");
    execute(admin.get(),
            "INSERT INTO usuario SELECT seq, CONCAT('usuario-', seq, '-', "
            "REPEAT('n', 120)), CONCAT('u', seq, '@example.com'), "
            "LPAD(seq, 11, '0'), CONCAT('+55', seq) FROM seq_1_to_" +
                std::to_string(kListedRows));
  }
  InteractiveConsole console(server.env());
  console.send("1\n0\n");
  // Some rows are on the screen; the console now waits for us to read on,
  // so the server dies with most of the table still unsent.
  const size_t header = std::count(kMenu.begin(), kMenu.end(), '\n') + 3;
  std::string screen = console.readUntil([&](const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n')) >= header + 1000;
  });
  server.kill();
  ConsoleRun run = console.finish();
  screen += run.out;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.timedOut);

  const std::string head = kMenu + "\n" + kNoticeA + kUsersHeader;
  const std::string tail = kUsersFailed + kMenu + "\n";
  ASSERT_EQ(screen.compare(0, head.size(), head), 0) << screen.substr(0, 2000);
  ASSERT_GE(screen.size(), head.size() + tail.size());
  ASSERT_EQ(screen.compare(screen.size() - tail.size(), tail.size(), tail), 0)
      << "a cut listing must end in its failure line; it ended with:\n"
      << screen.substr(screen.size() - std::min<size_t>(screen.size(), 2000));

  // In between, whole rows of the table only, each once.
  std::set<int> ids;
  size_t at = head.size();
  const size_t end = screen.size() - tail.size();
  while (at < end) {
    size_t newline = screen.find('\n', at);
    ASSERT_NE(newline, std::string::npos);
    std::string line = screen.substr(at, newline - at);
    int id = std::atoi(line.c_str());
    ASSERT_EQ(line, longRow(id)) << "row line " << ids.size() + 1;
    EXPECT_TRUE(ids.insert(id).second) << "row " << id << " written twice";
    at = newline + 1;
  }
  EXPECT_GE(ids.size(), 1000u);
  EXPECT_LT(ids.size(), size_t(kListedRows)) << "the listing was not cut";
}

// Each operation connects afresh, so one that follows a restart works, and
// one while the server is down answers and leaves the menu going.
TEST(Faults, ServerRestartedBetweenOperations) {
  PrivateServer server;
  InteractiveConsole console(server.env());
  console.readUntilMenu();
  auto step = [&](const std::string& input, const std::string& expected) {
    console.send(input);
    EXPECT_EQ(console.readUntilMenu(), "\n" + expected + kMenu)
        << "input: " << input;
  };

  step("4 1 ana ana@x.br 111 911\n", kCreatePrompts + kNoticeC + kCreated);
  server.stop();
  step("1\n", kUsersFailed);
  step("4 2 bia bia@x.br 222 922\n", kCreatePrompts + kCreateFailed);
  step("9 1 ana 8\n", kEntryPrompts);
  server.start();
  step("1\n", kNoticeA + kUsersHeader + "1 ana ana@x.br 111 911\n");
  step("4 2 bia bia@x.br 222 922\n", kCreatePrompts + kNoticeC + kCreated);
  step("5 2 beatriz\n", kUpdates[0].idPrompt + kUpdates[0].textPrompt +
                            kNoticeA + kUpdates[0].success);
  step("9 2 beatriz 8\n", entryScreen(true));
  step("2\n", kNoticeA + kSalaHeader + "beatriz 2 8\n");
  step("10 2 beatriz 17\n", exitScreen(true));
  step("3\n", kNoticeB + kSaidaHeader + "beatriz 2 17\n");

  console.send("0\n");
  ConsoleRun run = console.finish();
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

struct FaultCase {
  const char* what;
  std::string input;
  std::string screen;  // between the line end of the selection and the menu
};

// Listings and updates report a failed connect through their failure line;
// creation too, without its confirmation; the room operations stay silent.
TEST(Faults, ServerUnreachableForEveryOperation) {
  std::vector<FaultCase> cases = {
      {"listing 1", "1\n", kUsersFailed},
      {"listing 2", "2\n", kUsersFailed},
      {"listing 3", "3\n", kSaidaFailed},
      {"create", "4 7 ana ana@x.br 111 911\n", kCreatePrompts + kCreateFailed},
      {"entry", "9 7 ana 8\n", kEntryPrompts},
      {"item 10", "10 7 ana 9\n", kExitPrompts},
  };
  for (const Update& u : kUpdates)
    cases.push_back({u.column, std::string(1, u.selection) + " 7 novo\n",
                     u.idPrompt + u.textPrompt + u.failure});
  const auto env = unreachableEnv();
  for (const FaultCase& c : cases) {
    ConsoleRun run = runConsole(c.input + "0\n", env);
    EXPECT_EQ(run.out, kMenu + "\n" + c.screen + kMenu + "\n") << c.what;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
  }
}

struct MissingTableCase {
  const char* table;  // dropped before the operation
  FaultCase operation;
  // A query whose rows must read so afterwards ("" = no rows), when it
  // matters.
  const char* check = nullptr;
  const char* rowsAfter = nullptr;
};

std::string rendered(const Rows& rows) {
  std::string text;
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i)
      text += (i ? " " : "") + row[i].value_or("NULL");
    text += "\n";
  }
  return text;
}

TEST(Faults, TableMissingForEveryOperation) {
  std::vector<MissingTableCase> cases = {
      {"usuario", {"listing 1", "1\n", kNoticeA + kUsersFailed}},
      {"usuario",
       {"create", "4 7 ana ana@x.br 111 911\n",
        kCreatePrompts + kNoticeC + kCreateFailed}},
      {"sala", {"listing 2", "2\n", kNoticeA + kUsersFailed}},
      {"sala", {"entry", "9 7 ana 8\n", entryScreen(false)}},
      // A failed removal hands nothing over: no exit is recorded.
      {"sala",
       {"item 10 without sala", "10 7 ana 9\n",
        kExitPrompts + kNoticeD + kRemovalFailed},
       "SELECT usuario, id, horario_saida FROM sala_saida",
       ""},
      {"sala_saida", {"listing 3", "3\n", kNoticeB + kSaidaFailed}},
      // No exit recorded, so the user stays in the room.
      {"sala_saida",
       {"item 10 without sala_saida", "10 7 ana 9\n", exitScreen(false)},
       "SELECT usuario, id, hora_entrada FROM sala ORDER BY usuario",
       "ana 7 8\nbia 8 8\n"},
  };
  for (const Update& u : kUpdates)
    cases.push_back({"usuario",
                     {u.column, std::string(1, u.selection) + " 7 novo\n",
                      u.idPrompt + u.textPrompt + kNoticeA + u.failure}});

  for (const MissingTableCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation.what) + " without " + c.table);
    TestDatabase db;
    db.exec("INSERT INTO usuario VALUES (7, 'ana', 'ana@x.br', '111', '911')");
    db.exec(
        "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8), "
        "('bia', 8, 8)");
    db.exec(std::string("DROP TABLE ") + c.table);
    ConsoleRun run = runConsole(c.operation.input + "0\n", envFor(db));
    EXPECT_EQ(run.out, kMenu + "\n" + c.operation.screen + kMenu + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (c.check) {
      EXPECT_EQ(rendered(db.rows(c.check)), c.rowsAfter);
    }
  }
}

}  // namespace
