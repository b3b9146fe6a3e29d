// Room access records end to end: selection 9 (entry) and item 10 (removal
// from the room and the exit recorded, together) through the real program
// against the real server, the screen byte for byte and the tables read back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "layouts.h"
#include "screens.h"
#include "support.h"

using intercom::core::Handle;

namespace {

using namespace screen;

class RoomEntry : public OnEveryLayout {};
class RoomExit : public OnEveryLayout {};
class RoomOperations : public OnEveryLayout {};
class RoomRecords : public OnEveryLayout {};
ON_EVERY_LAYOUT(RoomEntry);
ON_EVERY_LAYOUT(RoomExit);
ON_EVERY_LAYOUT(RoomOperations);
ON_EVERY_LAYOUT(RoomRecords);

const std::string kSelectSala =
    "SELECT usuario, id, hora_entrada FROM sala ORDER BY id, usuario, "
    "hora_entrada";
const std::string kSelectSaida =
    "SELECT usuario, id, horario_saida FROM sala_saida ORDER BY id, usuario, "
    "horario_saida";
const std::string kSeedSala =
    "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 3, 8), "
    "('bia', 3, 9), ('carl', 4, 10)";
const Rows kSeededSala{
    {"ana", "3", "8"}, {"bia", "3", "9"}, {"carl", "4", "10"}};

// Names that would change a statement spliced together from them.
const std::vector<std::string> kTrickyNames = {
    "d'avila",  "silva,jr",
    "(ana)",    "x');DELETE/**/FROM/**/sala;--",
    "\"q\"\\;", "jo\xc3\xa3o\xf0\x9f\x98\x80",
};

TEST_P(RoomEntry, RecordsWhatWasTyped) {
  struct Case {
    const char* what;
    std::string words;  // id, name, hour
    Row row;
  };
  std::vector<Case> cases = {
      {"plain", "3 ana 8", {"ana", "3", "8"}},
      {"hour 25", "3 ana 25", {"ana", "3", "25"}},
      {"hour -1", "3 ana -1", {"ana", "3", "-1"}},
      {"negative id", "-7 ana 8", {"ana", "-7", "8"}},
      {"id 0", "0 ana 0", {"ana", "0", "0"}},
      {"name on one line with the hour", "3\nana 30\n", {"ana", "3", "30"}},
      {"digits then letters as id", "3ana 8", {"ana", "3", "8"}},
  };
  for (const std::string& name : kTrickyNames)
    cases.push_back({"tricky name", "5 " + name + " 6", {name, "5", "6"}});

  TestDatabase db(GetParam());
  for (const Case& c : cases) {
    db.exec("DELETE FROM sala");
    expectRun(c.what, "9 " + c.words, envFor(db), {entryScreen(true)});
    EXPECT_EQ(db.rows(kSelectSala), Rows{c.row}) << c.what << ": " << c.words;
  }
}

TEST_P(RoomEntry, SecondEntryOfTheSameIdIsRecordedToo) {
  TestDatabase db(GetParam());
  expectRun("twice", "9 3 ana 8\n9 3 ana 8", envFor(db),
            {entryScreen(true), entryScreen(true)});
  EXPECT_EQ(db.rows(kSelectSala), (Rows{{"ana", "3", "8"}, {"ana", "3", "8"}}));
}

// Item 10: every row of the id leaves `sala`, whatever its name, and exactly
// one exit is recorded with the id, name and hour typed.
TEST_P(RoomExit, RemovesEveryRowOfTheIdAndRecordsOneExit) {
  struct Case {
    const char* what;
    std::string words;  // id, name, hour
    Rows sala;
    Rows saida;
  };
  std::vector<Case> cases = {
      {"two rows of the id",
       "3 ana 17",
       {{"carl", "4", "10"}},
       {{"ana", "3", "17"}}},
      {"a name no row carries",
       "4 zed 11",
       {{"ana", "3", "8"}, {"bia", "3", "9"}},
       {{"zed", "4", "11"}}},
      {"an id with no rows", "9 zed 5", kSeededSala, {{"zed", "9", "5"}}},
      {"negative id, hour -1", "-3 ana -1", kSeededSala, {{"ana", "-3", "-1"}}},
      {"hour 25", "3 ana 25", {{"carl", "4", "10"}}, {{"ana", "3", "25"}}},
  };
  for (const std::string& name : kTrickyNames)
    cases.push_back({"tricky name",
                     "3 " + name + " 6",
                     {{"carl", "4", "10"}},
                     {{name, "3", "6"}}});

  TestDatabase db(GetParam());
  for (const Case& c : cases) {
    db.exec("DELETE FROM sala; DELETE FROM sala_saida; " + kSeedSala);
    expectRun(c.what, "10 " + c.words, envFor(db), {exitScreen(true)});
    EXPECT_EQ(db.rows(kSelectSala), c.sala) << c.what << ": " << c.words;
    EXPECT_EQ(db.rows(kSelectSaida), c.saida) << c.what << ": " << c.words;
  }
}

// What each operation writes when it cannot do its work, and what is left
// in the tables afterwards.
TEST_P(RoomOperations, Failures) {
  struct Case {
    const char* what;
    const char* drop;  // table dropped first; nullptr: server unreachable
    std::string input;
    std::string written;
    Rows sala;  // when the table is there
    Rows saida;
  };
  const Case cases[] = {
      {"entry, server unreachable",
       nullptr,
       "9 3 ana 8",
       kEntryPrompts,
       {},
       {}},
      {"removal, server unreachable",
       nullptr,
       "10 3 ana 8",
       kExitPrompts,
       {},
       {}},
      {"entry, sala missing", "sala", "9 3 ana 8", entryScreen(false), {}, {}},
      // A failed delete hands nothing over: no exit is recorded.
      {"removal, sala missing",
       "sala",
       "10 3 ana 17",
       kExitPrompts + kNoticeD + kRemovalFailed,
       {},
       {}},
      // The exit record fails, so the removal is undone with it.
      {"removal, sala_saida missing",
       "sala_saida",
       "10 3 ana 17",
       exitScreen(false),
       kSeededSala,
       {}},
  };
  for (const Case& c : cases) {
    TestDatabase db(GetParam());
    db.exec(kSeedSala);
    if (!c.drop) {
      expectRun(c.what, c.input, unreachableEnv(), {c.written});
      continue;
    }
    db.exec(std::string("DROP TABLE ") + c.drop);
    expectRun(c.what, c.input, envFor(db), {c.written});
    const std::string dropped = c.drop;
    if (dropped != "sala") {
      EXPECT_EQ(db.rows(kSelectSala), c.sala) << c.what;
    }
    if (dropped != "sala_saida") {
      EXPECT_EQ(db.rows(kSelectSaida), c.saida) << c.what;
    }
  }
}

// A number read that fails: the invalid-number line, the rest of the line
// dropped (its words are not taken as selections), no operation called.
// A console ended while its exit record waits (another session holds
// sala_saida) has removed nobody: its transaction dies with it.
TEST_P(RoomExit, ConsoleEndedBetweenItsTwoStatementsChangesNothing) {
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    TestDatabase db(GetParam());
    db.exec(kSeedSala);
    Handle watcher = adminConnection(db.name());
    db.exec("LOCK TABLES sala_saida WRITE");
    InteractiveConsole console(envFor(db));
    console.readUntilMenu();
    console.send("10 3 ana 17\n");
    // The delete has run; the exit record waits for the lock.
    const std::string waiting =
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
        db.name() +
        "' AND INFO LIKE '%INSERT INTO sala_saida%' AND STATE LIKE 'Waiting "
        "for table metadata%'";
    Rows found;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((found = select(watcher.get(), waiting)).empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(found.empty()) << "the exit record never waited for the lock";
    console.signal(signal);
    ConsoleRun run = console.finish();
    EXPECT_EQ(run.status, 128 + signal);
    db.exec("UNLOCK TABLES");
    // The server notices the client gone once its statement is through.
    const std::string session =
        "SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " +
        found[0][0].value_or("0");
    const auto gone =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!select(watcher.get(), session).empty() &&
           std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(select(watcher.get(), session), Rows{})
        << "the console's session outlived it";
    EXPECT_EQ(db.rows(kSelectSala), kSeededSala);
    EXPECT_EQ(db.rows(kSelectSaida), Rows{});
  }
}

TEST(RoomDialogues, BadNumberCallsNoOperation) {
  struct Case {
    const char* what;
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"entry id", "9 x ana 8", kEntryIdPrompt + kBadNumber},
      {"entry hour", "9 3 ana meio-dia 5", kEntryPrompts + kBadNumber},
      {"entry hour out of range", "9 3 ana 2147483648",
       kEntryPrompts + kBadNumber},
      {"two-word name at 9", "9 3 ana maria", kEntryPrompts + kBadNumber},
      {"removal id", "10 x ana 8", kExitIdPrompt + kBadNumber},
      {"removal id out of range", "10 -2147483649 ana 8",
       kExitIdPrompt + kBadNumber},
      {"removal hour", "10 3 ana tarde", kExitPrompts + kBadNumber},
  };
  TestDatabase db;
  db.exec(kSeedSala);
  for (const Case& c : cases)
    expectRun(c.what, c.input, envFor(db), {c.written});
  EXPECT_EQ(db.rows(kSelectSala), kSeededSala);
  EXPECT_EQ(db.rows(kSelectSaida), Rows{});
}

TEST(RoomDialogues, EndOfInputCallsNoOperation) {
  TestDatabase db;
  db.exec(kSeedSala);
  for (const std::string input : {"9 3 ana", "10 3 ana"}) {
    ConsoleRun run = runConsole(input, envFor(db));
    EXPECT_EQ(run.out,
              kMenu + "\n" + (input[0] == '9' ? kEntryPrompts : kExitPrompts))
        << input;
    EXPECT_EQ(run.status, 1) << input;
  }
  EXPECT_EQ(db.rows(kSelectSala), kSeededSala);
  EXPECT_EQ(db.rows(kSelectSaida), Rows{});
}

// Listings 2 and 3 show what selection 9 and item 10 wrote, in the same run.
TEST_P(RoomRecords, ListingsShowWhatWasWritten) {
  TestDatabase db(GetParam());
  const std::string inSala = kNoticeA + kSalaHeader;
  const std::string outOfSala = kNoticeB + kSaidaHeader;
  expectRun("listings",
            "9 3 ana 8\n9 4 bia 9\n9 3 ana,b 12\n2\n10 3 x 17\n2\n3",
            envFor(db),
            {entryScreen(true), entryScreen(true), entryScreen(true),
             inSala + "ana 3 8\nbia 4 9\nana,b 3 12\n", exitScreen(true),
             inSala + "bia 4 9\n", outOfSala + "x 3 17\n"});
}

}  // namespace
