// The musters when the database is away: with a journal every action is on
// disk before its answer and reaches the database once, in order, when it is
// back; without one a write is refused with 503 and nothing is half done.
// The journal's own faults: a failed write takes the action back, a cut last
// line is dropped, anything else wrong with the state folder stops the
// start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "muster_harness.h"

using intercom::board::JournalContents;
using intercom::board::JournalFile;
using intercom::board::openJournal;
using intercom::core::ConnectionSettings;
using intercom::core::Handle;

namespace {

using Json = nlohmann::json;

// Reads the file as it is on disk at this moment, also while a board has it open. A missing file
// gives no lines; a line that is no JSON throws and fails the test.
std::vector<Json> journalLines(const std::string& dir) {
  std::vector<Json> lines;
  std::ifstream file(dir + "/musters.journal");
  std::string line;
  while (std::getline(file, line)) lines.push_back(Json::parse(line));
  return lines;
}

// Counts the lines with an "a", the actions. Lines such as "stored" or "next" are the journal's
// own notes and do not count.
size_t journaledActions(const std::string& dir) {
  size_t count = 0;
  for (const Json& line : journalLines(dir)) count += line.contains("a");
  return count;
}

// Each action of the database once: one row of its own per key, and the
// steps of each muster 1, 2, 3... with nothing missing.
void expectEachActionOnce(MYSQL* admin, const std::string& where = "") {
  // A key in two rows of linha 0 would be an action stored twice, as by a replay that did not
  // notice the first time.
  EXPECT_EQ(select(admin, "SELECT COUNT(*) FROM (SELECT chave FROM "
                          "chamada_evento WHERE linha = 0 GROUP BY chave "
                          "HAVING COUNT(*) > 1) twice"),
            (Rows{{"0"}}));
  // Steps 1, 2, 4 have a highest step of 4 but a count of 3, so that muster is listed as a gap;
  // steps 2, 3 fail on the lowest. `where` is pasted into the WHERE clause and has to start with
  // AND.
  EXPECT_EQ(select(admin, "SELECT COUNT(*) FROM (SELECT chamada FROM "
                          "chamada_evento WHERE linha = 0 " + where +
                          " GROUP BY chamada HAVING MAX(passo) <> COUNT(*) "
                          "OR MIN(passo) <> 1) gaps"),
            (Rows{{"0"}}));
}

// How many of the muster's actions the database does not hold yet. An answer without that field
// gives -1, so a wait for 0 does not take it for done.
long long pendingOf(MusterHarness& board, long long id) {
  return board.get("/api/musters/" + std::to_string(id)).json().value("pending", -1);
}

TEST(MusterJournal, EachActionIsInTheJournalBeforeItsAnswer) {
  TestDatabase db;
  TempDir state;
  MusterHarness board(db.settings(), state.path());
  board.setRoom({{1, "ana", std::nullopt}, {2, "bia", std::nullopt}},
                "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
  ASSERT_EQ(start.status, 201);
  const std::string m = "/api/musters/" + start.json()["id"].dump();
  const std::string steps[][2] = {
      {"/marks", R"({"person":1,"status":"safe"})"},
      {"/marks", R"({"person":2,"status":"help"})"},
      {"/people", R"({"name":"Zé","status":"absent"})"}};
  // The start is an action too; with the three steps below it makes the four counted at the end.
  EXPECT_EQ(journaledActions(state.path()), 1u);
  for (const auto& step : steps) {
    const Answer answer = board.post(m + step[0], step[1]);
    ASSERT_LT(answer.status, 300) << answer.body;
    // Read straight after the answer, with no turn given to the board in between: a line written
    // later than the answer would be missing here.
    const std::vector<Json> lines = journalLines(state.path());
    ASSERT_FALSE(lines.empty());
    // The answer's last log entry is the journal's last action.
    const Json logged = answer.json()["log"].back();
    Json last;
    // Notes of what was stored may follow the action in the file, so the last line with an "a" is
    // taken and not simply the last line.
    for (const Json& line : lines)
      if (line.contains("a")) last = line;
    EXPECT_EQ(last["a"], logged["action"]);
    EXPECT_EQ(last["at"], logged["at"]);
    // Neither the name nor the address is in the posted body, so the journal has to take them from
    // the request around it.
    EXPECT_EQ(last["by"], "ana");
    EXPECT_EQ(last["ip"], "192.0.2.7");
  }
  EXPECT_EQ(journaledActions(state.path()), 4u);
}

// The file may not grow past its size limit: the next write fails, and the
// marshal is told so; what the board shows, and what a restart finds, is
// what was answered.
TEST(MusterJournal, AWriteThatFailsTakesTheActionBack) {
  TestDatabase db;
  TempDir state;
  MusterHarness board(db.settings(), state.path());
  board.setRoom({{1, "ana", std::nullopt}}, "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
  ASSERT_EQ(start.status, 201);
  const std::string m = "/api/musters/" + start.json()["id"].dump();
  // With everything stored, the board has no more notes to add to the journal when its size is
  // taken and the limit set.
  ASSERT_TRUE(board.runUntil([&] { return pendingOf(board, start.json()["id"]) == 0; }));
  const std::string journal = state.path() + "/musters.journal";
  const auto size = std::filesystem::file_size(journal);

  // Lowers the process's file size limit for one block and puts it back on leaving it, also when
  // an assertion returns early.
  struct Limit {
    rlimit saved{};
    explicit Limit(rlim_t bytes) {
      // By default this signal ends the process at the first write past the limit. Ignored, it
      // lets that write fail with EFBIG, which is the failure the board has to handle.
      std::signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit low = saved;
      // The soft limit alone: an ordinary process may raise it again up to the hard limit, but
      // could not undo a lowered hard limit.
      low.rlim_cur = bytes;
      setrlimit(RLIMIT_FSIZE, &low);
    }
    ~Limit() { setrlimit(RLIMIT_FSIZE, &saved); }
  };
  {
    // Room for ten bytes, far less than the line of a mark. The write can therefore get partly
    // through before it fails, which is harder to take back than one that wrote nothing.
    Limit limit(size + 10);
    const Answer refused = board.post(m + "/marks", R"({"person":1,"status":"safe"})");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.json()["error"].get<std::string>().find("journal"),
              std::string::npos);
  }
  // The bytes that did fit are cut off again. Left there, they would run into the next action's
  // line and make it unreadable.
  EXPECT_EQ(std::filesystem::file_size(journal), size);
  const Json shown = board.get(m).json();
  EXPECT_EQ(shown["people"][0]["status"], "unknown");
  // The start alone: the refused mark is in neither the status nor the log.
  EXPECT_EQ(shown["log"].size(), 1u);

  // With the limit lifted the same open journal takes actions again. A different status is sent so
  // that "safe" turning up later could only come from the refused mark.
  const Answer then = board.post(m + "/marks", R"({"person":1,"status":"help"})");
  ASSERT_EQ(then.status, 200) << then.body;
  // The reopened board builds its musters from what it finds on disk, so this tells whether the
  // refused mark left anything there: two entries, the start and "help".
  board.close();
  board.open();
  const Json found = board.get("/api/musters/current").json();
  EXPECT_EQ(found["people"][0]["status"], "help");
  EXPECT_EQ(found["log"].size(), 2u);
  // Stored by the reopened board's writer, in its own time.
  ASSERT_TRUE(board.runUntil([&] { return pendingOf(board, start.json()["id"]) == 0; }));
  EXPECT_EQ(db.rows("SELECT situacao FROM chamada_evento WHERE tipo = 'marca'"),
            (Rows{{"help"}}));
}

// A database server of the test's own, which it can stop and start without disturbing other tests.
// The members depend on each other in this order: the settings are made from the server, and
// admin_ connects to it.
class MusterOutage : public ::testing::Test {
 protected:
  PrivateServer server_;
  ServerSettings settings_{server_};
  Handle admin_ = adminConnection(server_.port(), "meubanco");
};

TEST_F(MusterOutage, WithoutAJournalAWriteIsRefusedAndNothingIsHalfDone) {
  // No state folder is given, so this board has no journal and depends on the database for every
  // write.
  MusterHarness board(settings_.settings());
  board.setRoom({{1, "ana", std::nullopt}, {2, "bia", std::nullopt}},
                "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"real"})");
  ASSERT_EQ(start.status, 201) << start.body;
  const std::string m = "/api/musters/" + start.json()["id"].dump();
  ASSERT_EQ(board.post(m + "/marks", R"({"person":1,"status":"safe"})").status, 200);
  const Json before = board.get(m).json();

  server_.stop();
  // One request of each kind that writes: a mark, an added person, a close and a new start. A
  // start must fail like the others, and not because a muster is open already: the answer has to
  // be 503.
  for (const auto& [target, body] :
       std::vector<std::pair<std::string, std::string>>{
           {m + "/marks", R"({"person":2,"status":"safe"})"},
           {m + "/people", R"({"name":"Zé","status":"safe"})"},
           {m + "/close", ""},
           {"/api/musters", R"({"kind":"drill"})"}}) {
    SCOPED_TRACE(target);
    const Answer refused = board.post(target, body);
    EXPECT_EQ(refused.status, 503) << refused.body;
    // The refusal names the option that would have let the board go on without the database.
    EXPECT_NE(refused.body.find("--state-dir"), std::string::npos);
  }
  // What the board shows is what the database held.
  EXPECT_EQ(board.get("/api/musters/current").json(), before);

  server_.start();
  Answer marked;
  // The board finds the server again in its own time, so the mark is sent until it is taken.
  // Refused tries leave nothing behind, which the three rows below confirm: one mark for person 2,
  // however many tries it took.
  ASSERT_TRUE(board.runUntil([&] {
    marked = board.post(m + "/marks", R"({"person":2,"status":"safe"})");
    return marked.status == 200;
  }));
  // Person 1 from before the outage and person 2 now.
  EXPECT_EQ(marked.json()["counts"]["safe"], 2);
  // The connection opened by the fixture ended when the server stopped, so the checks need a new
  // one.
  admin_ = adminConnection(server_.port(), "meubanco");
  EXPECT_EQ(select(admin_.get(), "SELECT tipo, pessoa FROM chamada_evento "
                                 "WHERE linha = 0 ORDER BY passo"),
            (Rows{{"inicio", std::nullopt}, {"marca", "1"}, {"marca", "2"}}));
}

TEST_F(MusterOutage, TheJournalCarriesEveryActionToTheDatabaseOnce) {
  TempDir state;
  MusterHarness board(settings_.settings(), state.path());
  board.setRoom({{1, "ana", std::nullopt}, {2, "bia", std::nullopt}},
                "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"real"})");
  ASSERT_EQ(start.status, 201);
  const long long first = start.json()["id"];
  const std::string m = "/api/musters/" + std::to_string(first);
  board.post(m + "/marks", R"({"person":1,"status":"safe"})");
  // The outage starts with nothing waiting. That is what lets the steps below expect pending to be
  // exactly 1, 2, 3 and 4.
  ASSERT_TRUE(board.runUntil([&] { return pendingOf(board, first) == 0; }));

  server_.stop();
  // Two marks of the same person in a row are wanted: both have to reach the database as steps of
  // their own, in this order, and not just the last status.
  struct Step {
    std::string target, body;
    int status;
  } steps[] = {{m + "/marks", R"({"person":2,"status":"help"})", 200},
               {m + "/marks", R"({"person":2,"status":"safe"})", 200},
               {m + "/people", R"({"name":"Visita","status":"safe"})", 201},
               {m + "/close", "", 200}};
  long long pending = 0;
  for (const Step& step : steps) {
    const Answer answer = board.post(step.target, step.body);
    ASSERT_EQ(answer.status, step.status) << answer.body;
    // Taken at once though the database is away, and counted as not yet stored.
    EXPECT_EQ(answer.json()["pending"], ++pending);
  }
  const Answer second = board.post("/api/musters", R"({"kind":"drill"})");
  ASSERT_EQ(second.status, 201) << second.body;
  // The next number is given without asking the database.
  EXPECT_EQ(second.json()["id"], first + 1);
  // The room as last read, although the database is away.
  EXPECT_EQ(second.json()["people"].size(), 2u);
  const std::string m2 = "/api/musters/" + second.json()["id"].dump();
  ASSERT_EQ(board.post(m2 + "/marks", R"({"person":1,"status":"absent"})").status, 200);
  // Whole answers are kept, log, counts and pending included, so the comparison after the restart
  // covers everything the board shows and not just the statuses.
  const Json closed = board.get(m).json();
  const Json open = board.get(m2).json();

  // Started again while the database is still away: the same.
  board.close();
  // There is no database to read from at this point, so what the board shows now can only come
  // from the state folder.
  board.open();
  EXPECT_EQ(board.get(m).json(), closed);
  EXPECT_EQ(board.get("/api/musters/current").json(), open);

  server_.start();
  ASSERT_TRUE(board.runUntil([&] {
    // Each muster has its own count of waiting actions, so one at 0 says nothing of the other.
    return pendingOf(board, first) == 0 &&
           pendingOf(board, first + 1) == 0;
  }, 20));
  admin_ = adminConnection(server_.port(), "meubanco");
  expectEachActionOnce(admin_.get());
  // The rows of the people in the room are left out. Sorted by evento, the rows show that the
  // database got the actions in the order they were taken, the first muster's before the second's.
  // The added visitor is person 3, after the two in the room.
  EXPECT_EQ(select(admin_.get(),
                   "SELECT chamada, passo, tipo, pessoa, situacao FROM "
                   "chamada_evento WHERE tipo <> 'pessoa' ORDER BY evento"),
            (Rows{{std::to_string(first), "1", "inicio", std::nullopt, std::nullopt},
                  {std::to_string(first), "2", "marca", "1", "safe"},
                  {std::to_string(first), "3", "marca", "2", "help"},
                  {std::to_string(first), "4", "marca", "2", "safe"},
                  {std::to_string(first), "5", "adicao", "3", "safe"},
                  {std::to_string(first), "6", "encerramento", std::nullopt, std::nullopt},
                  {std::to_string(first + 1), "1", "inicio", std::nullopt, std::nullopt},
                  {std::to_string(first + 1), "2", "marca", "1", "absent"}}));
  // The times are the board's, when each action was taken.
  EXPECT_EQ(select(admin_.get(),
                   "SELECT COUNT(*) FROM chamada_evento WHERE em_utc >= "
                   "registrado_em_utc AND tipo = 'marca' AND chamada = " +
                       std::to_string(first) + " AND passo > 2"),
            (Rows{{"0"}}));
}

// Whatever the journal says of what the database holds, or fails to say,
// each action is there once.
TEST(MusterJournal, ReplayedExactlyOnceWhateverItSaysWasStored) {
  TestDatabase db;
  TempDir state;
  MusterHarness board(db.settings(), state.path());
  board.setRoom({{1, "ana", std::nullopt}}, "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
  const long long id = start.json()["id"];
  const std::string m = "/api/musters/" + std::to_string(id);
  // Three marks of one person with three statuses. With the start they make the four actions that
  // wait again after the restart.
  for (const char* status : {"safe", "help", "absent"})
    board.post(m + "/marks", std::string(R"({"person":1,"status":")") + status + "\"}");
  ASSERT_TRUE(board.runUntil([&] { return pendingOf(board, id) == 0; }));
  // Closed first, so that the board neither holds the journal nor writes to it while the test
  // replaces it.
  board.close();
  // The lines that said so never reached the disk.
  const std::string journal = state.path() + "/musters.journal";
  // Keeps the actions and drops the notes that they were stored, as if the disk had lost just
  // those notes.
  std::string kept;
  for (const Json& line : journalLines(state.path()))
    if (!line.contains("stored")) kept += line.dump() + "\n";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // board opens the file.
  std::ofstream(journal, std::ios::trunc) << kept;
  board.open();
  // The journal no longer says that anything was stored, so all four actions wait, although the
  // database has every one.
  EXPECT_EQ(pendingOf(board, id), 4);
  ASSERT_TRUE(board.runUntil([&] { return pendingOf(board, id) == 0; }));
  // The start, one person of the room and three marks make five rows, the same as before the
  // replay. Sending them again adds none.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM chamada_evento"), (Rows{{"5"}}));
  expectEachActionOnce(adminConnection(db.name()).get());
}

// A board that numbered a muster while it could not read the database
// finds the number taken there: its muster takes the next free one, and
// keeps it after a restart.
TEST_F(MusterOutage, ANumberTheDatabaseHasGoesToTheNextFreeOne) {
  // Writes a muster's first row as another board would, with a random key, so the board under test
  // cannot take it for an action of its own.
  const auto otherBoard = [&](int id) {
    execute(admin_.get(),
            "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, "
            "modalidade, por, endereco, em_utc) VALUES (RANDOM_BYTES(16), 0, " +
                std::to_string(id) +
                ", 1, 'inicio', 'drill', 'outra', '127.0.0.9', "
                "UTC_TIMESTAMP(6))");
  };
  otherBoard(1);
  otherBoard(2);
  server_.stop();
  TempDir state;  // new: it knows no number yet
  MusterHarness board(settings_.settings(), state.path());
  const Answer start = board.post("/api/musters", R"({"kind":"real"})");
  ASSERT_EQ(start.status, 201);
  // With an empty state folder and no database it begins at 1, which the database has given away
  // already.
  EXPECT_EQ(start.json()["id"], 1);
  board.post("/api/musters/1/people", R"({"name":"Zé","status":"safe"})");

  server_.start();
  // The event comes up to a second after the change: wait for both.
  ASSERT_TRUE(board.runUntil([&] {
    // Numbers 1 and 2 are taken, so the muster becomes 3. The event has to carry the new number
    // too, or pages that follow the events would stay on 1.
    const Json current = board.get("/api/musters/current").json();
    return current["id"] == 3 && current["pending"] == 0 &&
           !board.events.empty() && board.events.back().document["id"] == 3;
  }, 20));
  admin_ = adminConnection(server_.port(), "meubanco");
  // Both actions moved together: nothing of "ana" is under 1, and the other board's rows are as
  // they were. No room was set, so there are no rows of people.
  EXPECT_EQ(select(admin_.get(), "SELECT chamada, tipo, por FROM chamada_evento "
                                 "ORDER BY evento"),
            (Rows{{"1", "inicio", "outra"},
                  {"2", "inicio", "outra"},
                  {"3", "inicio", "ana"},
                  {"3", "adicao", "ana"}}));
  EXPECT_EQ(board.get("/api/musters/3").json()["people"][0]["name"], "Zé");

  // Stopped before the restart, so that the new number can only be found in the journal.
  server_.stop();
  board.close();
  board.open();
  EXPECT_EQ(board.get("/api/musters/current").json()["id"], 3);
  const Answer next = board.post("/api/musters/3/close");
  EXPECT_EQ(next.status, 200);
  // The count goes on from the number the muster moved to, not from the 1 it was first given.
  EXPECT_EQ(board.post("/api/musters", R"({"kind":"drill"})").json()["id"], 4);
}

// Once the database holds everything and no muster is open, the journal
// is one line: the next number, which a board started offline still knows.
TEST(MusterJournal, ShortenedOnceTheDatabaseHoldsEverything) {
  TempDir state;
  // Outlives the block below, whose database is gone by the time the second board asks for a
  // number.
  long long id = 0;
  {
    TestDatabase db;
    MusterHarness board(db.settings(), state.path());
    // Both musters are closed, since an open one has to stay in the journal and would keep it from
    // becoming one line.
    for (int i = 0; i < 2; ++i) {
      id = board.post("/api/musters", R"({"kind":"drill"})").json()["id"];
      board.post("/api/musters/" + std::to_string(id) + "/close");
    }
    ASSERT_TRUE(board.runUntil(
        [&] { return journalLines(state.path()).size() == 1; }));
    // The number after the last one given: after musters 1 and 2, the line says 3.
    EXPECT_EQ(journalLines(state.path())[0]["next"], id + 1);
  }
  ConnectionSettings away;
  away.mainServer = "127.0.0.1";
  away.optionFile = kNoOptionFiles;
  away.failureLogFile = kNoFailureLog;
  // Points the connection at a port where nothing listens, so this board has to take the number
  // from the journal.
  TempFile port("[client]\nport=" + std::to_string(closedPort()) + "\n");
  away.optionFile = port.path();
  MusterHarness board(away, state.path());
  EXPECT_EQ(board.post("/api/musters", R"({"kind":"real"})").json()["id"], id + 1);
}

TEST(MusterJournal, WhatIsWrongWithTheStateFolderAtStart) {
  TempDir state;
  const std::string journal = state.path() + "/musters.journal";
  // Replaces the whole file. The temporary stream is closed when the statement ends, so the text
  // is on file before the next open.
  const auto write = [&](const std::string& text) {
    std::ofstream(journal, std::ios::trunc | std::ios::binary) << text;
  };
  // Opens the journal and lets go of it at once, as the result is dropped on return. Both messages
  // are emptied first, so a check cannot pass on the words of an earlier call.
  const auto opens = [](const std::string& dir, std::string& warning,
                        std::string& error) {
    JournalContents contents;
    warning.clear();
    error.clear();
    return openJournal(dir, contents, warning, error).has_value();
  };
  // The first action of a muster with one person in the room, and below it a mark of that person.
  // "n" and "p" go from 1 to 2 between them. Together they form a journal that opens, as seen
  // further down, and each case spoils one thing about them.
  const std::string start =
      R"({"a":"start","at":"2026-12-15T09:00:00.000Z","by":"ana","ip":"::1","k":"00112233445566778899aabbccddeeff","kind":"drill","m":1,"mk":"00112233445566778899aabbccddeeff","n":1,"note":null,"p":1,"roster":[[7,"ana",null]],"roster_as_of":null})";
  const std::string mark =
      R"({"a":"mark","at":"2026-12-15T09:01:00.000Z","by":"ana","ip":"::1","k":"ffeeddccbbaa99887766554433221100","m":1,"mk":"00112233445566778899aabbccddeeff","n":2,"p":2,"person":1,"status":"safe"})";
  std::string warning, error;

  // Forty characters of the mark and no line end: what a write leaves when the power goes. No
  // answer was given for it, so it may be dropped, with a warning.
  write(start + "\n" + mark.substr(0, 40));
  EXPECT_TRUE(opens(state.path(), warning, error)) << error;
  EXPECT_NE(warning.find("cut short"), std::string::npos) << warning;
  // The warning has to fit on one line of a log, and so do the errors below.
  EXPECT_EQ(warning.find('\n'), std::string::npos);
  // The cut part is gone from the file too, so the next action starts on a line of its own.
  EXPECT_EQ(readFile(journal), start + "\n");

  // None of these looks like a write cut short, so the board does not start. In the second case
  // the broken line is the last one but has its line end, so it was written whole and is not
  // dropped.
  struct Case {
    const char* what;
    std::string text;
    const char* said;
  } cases[] = {
      {"a line in the middle that is no JSON", start + "\n{oops\n" + mark + "\n", "line 2"},
      {"a whole last line that is no JSON", start + "\n" + "{\"a\":\n", "line 2"},
      {"an action its muster cannot take",
       std::regex_replace(mark, std::regex("\"person\":1"), "\"person\":5") + "\n", "line 1"},
      {"actions out of order",
       start + "\n" + std::regex_replace(mark, std::regex("\"n\":2"), "\"n\":1") + "\n", "line 2"},
      {"a line of another kind", start + "\n{\"hello\":1}\n", "line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    EXPECT_FALSE(opens(state.path(), warning, error));
    // The error says which line to look at, counted from 1.
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }

  write(start + "\n" + mark + "\n");
  {
    JournalContents contents;
    // Kept for the whole block, unlike in opens(): the journal stays held while it is tried a
    // second time.
    std::optional<JournalFile> held = openJournal(state.path(), contents, warning, error);
    ASSERT_TRUE(held) << error;
    EXPECT_EQ(contents.actions.size(), 2u);
    // Muster 1 is in the journal, so the next one is 2.
    EXPECT_EQ(contents.nextId, 2);
    // Both opens are in this one process. A lock that belongs to the process, as fcntl's record
    // locks do, would let the second through; the lock has to belong to the open file.
    EXPECT_FALSE(opens(state.path(), warning, error));
    EXPECT_NE(error.find("another board"), std::string::npos) << error;
  }
  // The hold ends with the object that had it, so a board that has stopped does not keep the next
  // one out.
  EXPECT_TRUE(opens(state.path(), warning, error)) << error;

  // A missing folder is an error that names it: a mistyped path must not pass for a new, empty
  // journal.
  EXPECT_FALSE(opens(state.path() + "/missing", warning, error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_FALSE(opens(journal, warning, error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
  // Permission bits do not stop root from writing, so this part makes sense for an ordinary user
  // alone.
  if (geteuid() != 0) {
    chmod(state.path().c_str(), 0500);
    EXPECT_FALSE(opens(state.path(), warning, error));
    EXPECT_NE(error.find("not writable"), std::string::npos) << error;
    // Given back at once, for the cases that follow and for the folder to be removed at the end.
    chmod(state.path().c_str(), 0700);
  }
  // A folder someone else may write in: they could put a link where the
  // journal goes.
  for (const mode_t mode : {0770, 0702, 01777}) {
    SCOPED_TRACE(mode);
    chmod(state.path().c_str(), mode);
    EXPECT_FALSE(opens(state.path(), warning, error));
    EXPECT_NE(error.find("written by others"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  // The group may read and enter but not write, which is allowed. It also shows that the refusals
  // above came from the mode and not from the journal.
  chmod(state.path().c_str(), 0750);
  EXPECT_TRUE(opens(state.path(), warning, error)) << error;
  // Only root can give a folder away, so the check of its owner runs as root alone; any user other
  // than root itself would do as the new owner.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(state.path().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(opens(state.path(), warning, error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    ASSERT_EQ(chown(state.path().c_str(), 0, 0), 0);
  }
}

// A link in the state folder, where the journal or its replacement goes,
// is never followed: the file it points to stays as it was.
TEST(MusterJournal, SymbolicLinksInTheStateFolderAreNotFollowed) {
  TempDir state, elsewhere;
  const std::string target = elsewhere.path() + "/precious";
  std::ofstream(target) << "precious\n";
  const std::string journal = state.path() + "/musters.journal";
  // Put where the shortened journal is written before it takes the old one's place. Opened through
  // the link, that write would empty the file it points to.
  ASSERT_EQ(symlink(target.c_str(), (journal + ".new").c_str()), 0);
  {
    TestDatabase db;
    MusterHarness board(db.settings(), state.path());
    const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
    ASSERT_EQ(start.status, 201) << start.body;
    // A closed muster is needed: while one is open the journal is not cut down to one line, and
    // the name with the link would not be used.
    ASSERT_EQ(board.post("/api/musters/" + start.json()["id"].dump() + "/close")
                  .status, 200);
    // Shortened once the database holds both: through a file of its own.
    ASSERT_TRUE(board.runUntil(
        [&] { return journalLines(state.path()).size() == 1; }));
    EXPECT_EQ(journalLines(state.path())[0]["next"], start.json()["id"].get<long long>() + 1);
    // The journal still works after the replacement, and holds the new action alone: those of the
    // first muster went when it was shortened.
    EXPECT_EQ(board.post("/api/musters", R"({"kind":"drill"})").status, 201);
    EXPECT_EQ(journaledActions(state.path()), 1u);
  }
  EXPECT_EQ(readFile(target), "precious\n");
  // The replacement was moved into place as a file of its own; had the link been moved, the
  // journal would now live in the other folder.
  EXPECT_FALSE(std::filesystem::is_symlink(journal));
  // symlink_status looks at the link itself. Asking exists() with the path alone would follow a
  // link and answer for its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(journal + ".new")));

  // Now the link stands where the journal itself goes. Here the board refuses to start instead of
  // replacing it, as it cannot tell what the link was for.
  std::filesystem::remove(journal);
  ASSERT_EQ(symlink(target.c_str(), journal.c_str()), 0);
  JournalContents contents;
  std::string warning, error;
  EXPECT_FALSE(openJournal(state.path(), contents, warning, error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(readFile(target), "precious\n");
}

// Each action's line is synced before its answer: when the sync fails, the
// marshal is told so and the board holds nothing of it.
TEST(MusterJournal, AnActionWhoseSyncFailsIsNotAnswered) {
  // Set before the board is made and removed after it is gone, since objects are destroyed in the
  // reverse order. With the value 1 the start's sync succeeds and the one after it, the mark's,
  // fails.
  struct FailingDisk {
    FailingDisk() { setenv("INTERCOM_TEST_JOURNAL_SYNCS", "1", 1); }
    ~FailingDisk() { unsetenv("INTERCOM_TEST_JOURNAL_SYNCS"); }
  } disk;
  TestDatabase db;
  TempDir state;
  MusterHarness board(db.settings(), state.path());
  board.setRoom({{1, "ana", std::nullopt}}, "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
  ASSERT_EQ(start.status, 201) << start.body;
  const std::string m = "/api/musters/" + start.json()["id"].dump();
  const Answer refused = board.post(m + "/marks", R"({"person":1,"status":"safe"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("journal"), std::string::npos) << refused.body;
  // The system's own reason is passed on, so that the marshal learns it is the disk.
  EXPECT_NE(refused.body.find(std::strerror(EIO)), std::string::npos) << refused.body;
  const Json shown = board.get(m).json();
  EXPECT_EQ(shown["people"][0]["status"], "unknown");
  EXPECT_EQ(shown["log"].size(), 1u);
  // The line may have been in the file when the sync failed. It has to be taken out again, or a
  // restart would bring back a mark that was refused.
  EXPECT_EQ(journaledActions(state.path()), 1u);
}

}  // namespace

namespace {

// A muster answered while the database was away, the board started anew
// before the database came back: the journal may not be shortened before
// the database holds that muster, whatever is started meanwhile.
class MusterRestartedOffline : public MusterOutage,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(MusterRestartedOffline, AClosedMusterAnsweredOfflineOutlivesIt) {
  // Whether the server is back before the two restarts or after them. The board has to keep the
  // muster either way, with a database that lacks it or with none.
  const bool upBeforeRestart = GetParam();
  {
    TempDir state;
    MusterHarness board(settings_.settings(), state.path());
    board.setRoom({{1, "ana", std::nullopt}}, "2026-12-15T09:00:00.000Z");
    // Stopped before the muster starts, so all three of its actions are in the journal and none in
    // the database.
    server_.stop();
    const Answer start = board.post("/api/musters", R"({"kind":"real"})");
    ASSERT_EQ(start.status, 201) << start.body;
    const long long first = start.json()["id"];
    const std::string m = "/api/musters/" + std::to_string(first);
    ASSERT_EQ(board.post(m + "/marks", R"({"person":1,"status":"safe"})").status, 200);
    ASSERT_EQ(board.post(m + "/close").status, 200);
    if (upBeforeRestart) server_.start();
    // Twice: what the first restart dropped from the journal the second
    // cannot find.
    for (int restart = 0; restart < 2; ++restart) {
      board.close();
      board.open();
      const Answer held = board.get(m);
      ASSERT_EQ(held.status, 200) << held.body;
      EXPECT_EQ(held.json()["people"][0]["status"], "safe");
      // With the server up, the actions may be stored at any moment and the count cannot be
      // foreseen. With it away, the start, the mark and the close all wait: 3.
      if (!upBeforeRestart) {
        EXPECT_EQ(held.json()["pending"], 3);
      }
    }
    if (!upBeforeRestart) server_.start();
    board.setRoom({{1, "ana", std::nullopt}}, "2026-12-15T09:10:00.000Z");
    // A later muster must neither take the first one's number nor, by ending, let the journal
    // forget it.
    const Answer next = board.post("/api/musters", R"({"kind":"drill"})");
    ASSERT_EQ(next.status, 201) << next.body;
    EXPECT_EQ(next.json()["id"], first + 1);
    // With this close no muster is open, so the journal may be shortened as soon as the database
    // holds both.
    ASSERT_TRUE(board.post("/api/musters/" + next.json()["id"].dump() + "/close")
                    .status == 200);
    ASSERT_TRUE(board.runUntil([&] {
      return pendingOf(board, first) == 0 && pendingOf(board, first + 1) == 0;
    }, 20));
    // Once more from the journal, which may now be one line.
    board.close();
    board.open();
    // The server was stopped in both variants, so the fixture's connection is of no use any more.
    admin_ = adminConnection(server_.port(), "meubanco");
    expectEachActionOnce(admin_.get());
    // Linha 0 leaves out the rows of the people in the room. The older muster comes first, whole,
    // although the newer one was started while it might still be waiting.
    EXPECT_EQ(select(admin_.get(),
                     "SELECT chamada, tipo, situacao FROM chamada_evento "
                     "WHERE linha = 0 ORDER BY evento"),
              (Rows{{std::to_string(first), "inicio", std::nullopt},
                    {std::to_string(first), "marca", "safe"},
                    {std::to_string(first), "encerramento", std::nullopt},
                    {std::to_string(first + 1), "inicio", std::nullopt},
                    {std::to_string(first + 1), "encerramento", std::nullopt}}));
    // The journal may have let go of this muster by now; the board still has to show it, from the
    // database if need be.
    const Json kept = board.get(m).json();
    EXPECT_EQ(kept["people"][0]["status"], "safe");
    EXPECT_EQ(kept["pending"], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(DatabaseBack, MusterRestartedOffline,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names each variant by when the database comes back, so a failure
                           // tells which one it was.
                           return info.param ? "BeforeTheRestart"
                                             : "AfterTheRestart";
                         });

}  // namespace

namespace {

// Rows and journal lines of numbers no board gives, forged or written by
// hand: each is passed over, said once, and the next muster is numbered,
// answered, marked, closed and stored as any other.
TEST(MusterNumbers, ForgedNumbersNeverBlockTheNextMuster) {
  // Writes a muster straight into the table, its close as well if asked, under a number given as
  // text. An open one matters most: the board could take it for the muster that is current.
  const auto forge = [](TestDatabase& db, const std::string& number,
                        bool closed) {
    db.exec("INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, "
            "modalidade, por, endereco, em_utc) VALUES (RANDOM_BYTES(16), 0, " +
            number + ", 1, 'inicio', 'drill', 'x', '127.0.0.9', "
            "UTC_TIMESTAMP(6))");
    if (closed)
      db.exec("INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, "
              "por, endereco, em_utc) VALUES (RANDOM_BYTES(16), 0, " + number +
              ", 2, 'encerramento', 'x', '127.0.0.9', UTC_TIMESTAMP(6))");
  };
  // The number expected is one more than the highest usable one: after 5 and eighteen nines it is
  // 6, after 1, 2 and 9007199254740991 it is 3. The highest number there is, 2^63 - 1, cannot be
  // counted up without overflow, nor can a seq of 2^64 - 1. In the seq case the whole line is
  // passed over, its next of 4 included, so the count begins at 1.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, bool>> rows;  // number, closed
    std::string journal;
    long long expected;
  } cases[] = {
      {"a muster of 18 nines, open", {{"5", true}, {"999999999999999999", false}}, "", 6},
      {"the highest number there is", {{"9223372036854775807", true}}, "", 1},
      {"the last number a board gives, taken",
       {{"1", true}, {"2", true}, {"9007199254740991", true}}, "", 3},
      {"a journal's next past the last number",
       {}, "{\"next\":1000000000000000000,\"seq\":3}\n", 1},
      {"a journal's seq of 2^64 - 1",
       {}, "{\"next\":4,\"seq\":18446744073709551615}\n", 1},
      {"a journal's stored before its actions", {}, "{\"stored\":7}\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDatabase db;
    // Done before the board is made, so that it finds the rows at its first read.
    for (const auto& [number, closed] : c.rows) forge(db, number, closed);
    TempDir state;
    // Cases without a journal leave the folder empty; an empty file would be another case.
    if (!c.journal.empty())
      std::ofstream(state.path() + "/musters.journal") << c.journal;
    MusterHarness board(db.settings(), state.path());
    if (!c.journal.empty()) {
      // Passed over with a warning: the board starts, unlike with the broken journals of the
      // earlier test.
      EXPECT_NE(board.journalWarning().find("ignored"), std::string::npos)
          << board.journalWarning();
      EXPECT_EQ(board.journalWarning().find('\n'), std::string::npos);
    }
    board.setRoom({{1, "ana", std::nullopt}}, "2026-12-15T09:00:00.000Z");
    // The database read first: a board that took its number before would
    // be moved to the next free one anyway.
    board.runFor(0.3);
    const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
    ASSERT_EQ(start.status, 201) << start.body;
    const std::string m = "/api/musters/" + start.json()["id"].dump();
    EXPECT_EQ(board.post(m + "/marks", R"({"person":1,"status":"safe"})").status, 200);
    EXPECT_EQ(board.post(m + "/close").status, 200);
    ASSERT_TRUE(board.runUntil([&] {
      const Json current = board.get(m).json();
      return current.value("pending", -1) == 0;
    }));
    // Compared after the wait, with the number first answered. The requests above used that number
    // too, so it did not change on the way to the database.
    EXPECT_EQ(start.json()["id"], c.expected);
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM chamada_evento WHERE chamada = " +
                      std::to_string(c.expected) + " AND por = 'ana'"),
              (Rows{{"4"}}));  // its start, roster, mark and close
    // And the one after it.
    const Answer next = board.post("/api/musters", R"({"kind":"real"})");
    ASSERT_EQ(next.status, 201) << next.body;
    // The number itself is left open here. What matters is that it did not wrap round to zero or
    // below.
    EXPECT_GT(next.json()["id"].get<long long>(), 0);
    // The muster just started is the current one, and not the forged one that was left open.
    EXPECT_EQ(board.get("/api/musters/current").json()["id"], next.json()["id"]);
  }
}

}  // namespace
