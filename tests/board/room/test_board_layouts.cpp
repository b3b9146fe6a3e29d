// The board on every layout of the room tables that sites run, from the bare
// tables (no key, no insert time, no history) to today's schema, through the
// board's own SELECT-only account: it becomes healthy, serves the room in
// the console's order, the exits newest first and the event stream, and
// follows changes; what needs the history says which migration brings it;
// and a migration (or a dropped table) is picked up while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "board_support.h"
#include "screens.h"

using intercom::core::Handle;
using intercom::core::Result;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::regex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
const char kRoomKeysMigration[] =
    "db/migrate-add-room-keys-and-insert-times.sql";
const char kHistoryMigration[] = "db/migrate-add-sala-historico.sql";

bool hasTimes(Layout layout) { return layout != Layout::bare; }

// The migrations a database of `layout` lacks for the history.
std::vector<std::string> missingFor(Layout layout) {
  switch (layout) {
    case Layout::bare:
      return {kRoomKeysMigration, kHistoryMigration};
    case Layout::roomKeys:
      return {kHistoryMigration};
    default:
      return {};
  }
}

Json getJson(int port, const std::string& target, int status = 200) {
  const HttpResponse response = httpGet(port, target);
  EXPECT_EQ(response.status, status) << target << ": " << response.body;
  EXPECT_EQ(response.header("content-type"), "application/json") << target;
  return Json::parse(response.body, nullptr, false);
}

// Asks `target` until `done` holds for its body (at most 15 s: the board
// looks for a migration every few seconds); the last body either way.
Json waitForJson(
    int port, const std::string& target,
    const std::function<bool(const HttpResponse&, const Json&)>& done) {
  Json body;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpResponse response = httpGet(port, target);
    body = Json::parse(response.body, nullptr, false);
    if (done(response, body)) return body;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "waited in vain on " << target << "; last: " << body;
  return body;
}

// What the console's own listing (2) shows of the room: name, id and hour
// per line, in its order.
std::vector<std::string> consoleRoom(const TestDatabase& db) {
  const ConsoleRun run = runConsole("2\n0\n", envFor(db));
  EXPECT_EQ(run.status, 0) << run.err;
  const size_t header = run.out.find(screen::kSalaHeader);
  EXPECT_NE(header, std::string::npos) << run.out;
  std::istringstream lines(run.out.substr(
      header == std::string::npos ? run.out.size()
                                  : header + screen::kSalaHeader.size()));
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(lines, line) &&
         std::count(line.begin(), line.end(), ' ') == 2)
    rows.push_back(line);
  return rows;
}

std::vector<std::string> boardRoom(const Json& room) {
  std::vector<std::string> rows;
  for (const Json& person : room["in_room"])
    rows.push_back(person["name"].get<std::string>() + " " +
                   person["id"].dump() + " " + person["hour"].dump());
  return rows;
}

// One database of the layout, read by the board through the account that
// db/board-account.sql makes.
class BoardOnLayout : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    board_ = std::make_unique<BoardServer>(
        account_.env(), std::vector<std::string>{"--poll-interval", "0.2"});
    ASSERT_NE(board_->port(), 0);
    ASSERT_TRUE(board_->waitForDatabase("ok")) << board_->stderrText();
  }
  int port() const { return board_->port(); }
  // The room once the board shows `rows` people.
  Json roomOf(size_t rows) {
    return waitForJson(port(), "/api/room",
                       [&](const HttpResponse& response, const Json& body) {
                         return response.status == 200 &&
                                body["in_room"].size() == rows;
                       });
  }

  TestDatabase db_{GetParam()};
  ScriptAccount account_{db_, true};
  std::unique_ptr<BoardServer> board_;
};

TEST_P(BoardOnLayout, HealthyWithTheAccountReadingTheRoomTablesOnly) {
  EXPECT_EQ(httpGet(port(), "/healthz").status, 200);
  EXPECT_EQ(getJson(port(), "/api/status")["database"], "ok");
  Handle session = account_.session();
  ASSERT_TRUE(session);
  const bool history = missingFor(GetParam()).empty();
  for (const char* table :
       {"sala", "sala_saida", "sala_historico", "usuario"}) {
    SCOPED_TRACE(table);
    const bool readable = std::string(table) == "sala" ||
                          std::string(table) == "sala_saida" ||
                          (history && std::string(table) == "sala_historico");
    EXPECT_EQ(mysql_query(
                  session.get(),
                  ("SELECT COUNT(*) FROM " + std::string(table)).c_str()) == 0,
              readable)
        << mysql_error(session.get());
    Result drained(mysql_store_result(session.get()), &mysql_free_result);
  }
  EXPECT_NE(mysql_query(session.get(),
                        "INSERT INTO sala (usuario, id, hora_entrada) VALUES "
                        "('x', 1, 1)"),
            0);
}

TEST_P(BoardOnLayout, RoomInTheConsolesOrderWithAChangeOfOrderSeen) {
  // Someone leaves the middle and comes back: the console's order is not
  // the order of ids, names or hours.
  db_.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8), "
      "('bia', 3, 9), ('ana', 7, 10)");
  db_.exec("DELETE FROM sala WHERE usuario = 'bia'");
  db_.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('caio', 1, 11), "
      "('bia', 3, 9)");
  Json room = roomOf(4);
  EXPECT_EQ(boardRoom(room), consoleRoom(db_));
  EXPECT_EQ(boardRoom(room),
            (std::vector<std::string>{"ana 7 8", "ana 7 10", "caio 1 11",
                                      "bia 3 9"}));
  EXPECT_TRUE(std::regex_match(room["as_of"].get<std::string>(), kIso));
  for (const Json& person : room["in_room"]) {
    EXPECT_EQ(person.size(), 4u) << person;
    if (hasTimes(GetParam()))
      EXPECT_TRUE(std::regex_match(person["since"].get<std::string>(), kIso));
    else
      EXPECT_EQ(person["since"], nullptr);
  }
  // The same rows in another order: nothing counts or sums it, yet the
  // board must see it.
  db_.exec("DELETE FROM sala WHERE id = 7 AND hora_entrada = 8");
  db_.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  const std::vector<std::string> moved{"ana 7 10", "caio 1 11", "bia 3 9",
                                       "ana 7 8"};
  room = waitForJson(port(), "/api/room",
                     [&](const HttpResponse&, const Json& body) {
                       return boardRoom(body) == moved;
                     });
  EXPECT_EQ(boardRoom(room), consoleRoom(db_));
}

TEST_P(BoardOnLayout, ExitsNewestFirstAndSeenWithoutARoomChange) {
  for (int i = 1; i <= 60; ++i)
    db_.exec("INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('u" +
             std::to_string(i) + "', " + std::to_string(i) + ", " +
             std::to_string(i % 24) + ")");
  // Fifty are there before the last ten are: wait for the newest.
  Json exits = waitForJson(
      port(), "/api/exits", [](const HttpResponse& response, const Json& body) {
        return response.status == 200 && body["exits"].size() == 50 &&
               body["exits"][0]["id"] == 60;
      });
  ASSERT_EQ(exits["exits"].size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    const Json& exit = exits["exits"][i];
    const int n = 60 - int(i);
    EXPECT_EQ(exit["name"], "u" + std::to_string(n));
    EXPECT_EQ(exit["id"], n);
    EXPECT_EQ(exit["hour"], n % 24);
    if (hasTimes(GetParam()))
      EXPECT_TRUE(std::regex_match(exit["at"].get<std::string>(), kIso));
    else
      EXPECT_EQ(exit["at"], nullptr);
  }
  const Json seven = getJson(port(), "/api/exits?limit=7");
  ASSERT_EQ(seven["exits"].size(), 7u);
  EXPECT_EQ(seven["exits"][6]["name"], "u54");
  EXPECT_EQ(getJson(port(), "/api/exits?limit=1000")["exits"].size(), 60u);
  // The same exit again, twice: the room does not change, the exits do.
  db_.exec(
      "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('u5', 5, "
      "5), ('u5', 5, 5)");
  exits = waitForJson(port(), "/api/exits?limit=1000",
                      [](const HttpResponse&, const Json& body) {
                        return body["exits"].size() == 62;
                      });
  EXPECT_EQ(exits["exits"][0]["name"], "u5");
  EXPECT_EQ(exits["exits"][2]["name"], "u60");
}

TEST_P(BoardOnLayout, EventStreamOpensWithTheRoomAndFollowsChanges) {
  db_.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  roomOf(1);
  HttpConnection stream(port());
  stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.waitFor("event: status\ndata: ", 5, seen)) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(seen.find("\"name\":\"ana\""), std::string::npos) << seen;
  db_.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('bia', 3, 9)");
  ASSERT_TRUE(stream.waitFor("\"name\":\"bia\"", 2, seen)) << seen;
  db_.exec("DELETE FROM sala WHERE id = 7");
  ASSERT_TRUE(stream.waitFor("\"in_room\":[{\"id\":3,", 2, seen)) << seen;
}

TEST_P(BoardOnLayout, WhatNeedsTheHistoryNamesTheMigrationThatBringsIt) {
  db_.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  roomOf(1);
  const std::vector<std::string> missing = missingFor(GetParam());
  const std::string now = getJson(port(), "/api/status")["now"];
  for (const std::string& target :
       std::vector<std::string>{"/api/occupancy", "/api/room?at=" + now}) {
    SCOPED_TRACE(target);
    const Json body = getJson(port(), target, missing.empty() ? 200 : 503);
    if (missing.empty()) {
      EXPECT_FALSE(body.contains("error")) << body;
      continue;
    }
    EXPECT_EQ(body["migrations"], missing);
    const std::string error = body["error"];
    for (const std::string& migration : missing)
      EXPECT_NE(error.find(migration), std::string::npos) << error;
    if (missing.size() == 1) {
      EXPECT_EQ(error.find(kRoomKeysMigration), std::string::npos) << error;
    }
  }
  EXPECT_EQ(httpGet(port(), "/healthz").status, 200);
}

// A site that has not run the musters' migration still has its board: the
// room as before, and a muster refused with the migration named, never an
// answer that says it was kept.
TEST_P(BoardOnLayout, AMusterWithoutItsTableNamesTheMigration) {
  db_.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  roomOf(1);
  const bool hasMusters = GetParam() == Layout::current;
  const std::string body = R"({"kind":"drill"})";
  HttpResponse started;
  // Without a journal the board first reads what the database holds of the
  // musters; until then it answers 503 on every layout.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    HttpConnection start(port());
    start.send("POST /api/musters HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
    started = start.receive();
    if (started.status != 503 || !hasMusters) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  if (hasMusters) {
    EXPECT_EQ(started.status, 201) << started.body;
  } else {
    EXPECT_EQ(started.status, 503) << started.body;
    EXPECT_EQ(httpGet(port(), "/api/musters/current").status, 503);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (board_->stderrText().find("migrate-add-chamada-evento.sql") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    EXPECT_NE(board_->stderrText().find("migrate-add-chamada-evento.sql"),
              std::string::npos)
        << board_->stderrText();
  }
  EXPECT_EQ(boardRoom(roomOf(1)), (std::vector<std::string>{"ana 7 8"}));
  EXPECT_EQ(httpGet(port(), "/healthz").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BoardOnLayout,
                         ::testing::Values(Layout::bare, Layout::roomKeys,
                                           Layout::roomKeysAndHistory,
                                           Layout::current),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(layoutName(info.param));
                         });

// The migrations a 503 of `target` names; null for any other answer.
Json namedMigrations(int port, const std::string& target) {
  const HttpResponse response = httpGet(port, target);
  const Json body = Json::parse(response.body, nullptr, false);
  if (response.status != 503 || !body.is_object()) return nullptr;
  return body.value("migrations", Json());
}

bool migrationsAre(const HttpResponse& response, const Json& body,
                   const std::vector<std::string>& migrations) {
  return response.status == 503 && body.is_object() &&
         body.value("migrations", Json()) == migrations;
}

// A site migrates the bare tables while the board runs, and grants the
// board's account the history afterwards, as doc/board.md says.
TEST(BoardLayoutChange, MigrationsArePickedUpWithoutARestart) {
  TestDatabase db(Layout::bare);
  ScriptAccount account(db, true);
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  BoardServer board(account.env(), {"--poll-interval", "0.2"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  const int port = board.port();
  EXPECT_EQ(namedMigrations(port, "/api/occupancy"),
            Json({kRoomKeysMigration, kHistoryMigration}));

  db.migrate(Layout::roomKeys);
  waitForJson(port, "/api/occupancy",
              [](const HttpResponse& response, const Json& body) {
                return migrationsAre(response, body, {kHistoryMigration});
              });
  // Rows from before the insert times have none; new ones have theirs.
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('bia', 3, 9)");
  Json room =
      waitForJson(port, "/api/room", [](const HttpResponse&, const Json& body) {
        return body["in_room"].size() == 2;
      });
  EXPECT_EQ(room["in_room"][0]["since"], nullptr);
  EXPECT_TRUE(
      std::regex_match(room["in_room"][1]["since"].get<std::string>(), kIso));

  db.migrate(Layout::roomKeysAndHistory);
  account.create();
  const Json series = waitForJson(
      port, "/api/occupancy", [](const HttpResponse& response, const Json&) {
        return response.status == 200;
      });
  // The migration seeds who is in the room.
  ASSERT_FALSE(series["points"].empty()) << series;
  EXPECT_EQ(series["points"].back()["count"], 2);
  const std::string now = getJson(port, "/api/status")["now"];
  const Json then = waitForJson(port, "/api/room?at=" + now,
                                [](const HttpResponse& response, const Json&) {
                                  return response.status == 200;
                                });
  EXPECT_EQ(boardRoom(then), (std::vector<std::string>{"ana 7 8", "bia 3 9"}));
}

// The history goes away under a running board (restored from an old dump):
// the next statement that meets it missing finds the layout anew, and no
// poll is lost to it.
TEST(BoardLayoutChange, AHistoryDroppedIsNoticedAtOnce) {
  TestDatabase db;
  BoardServer board(envFor(db), {"--poll-interval", "0.2"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  const int port = board.port();
  ASSERT_EQ(httpGet(port, "/api/occupancy").status, 200);
  ASSERT_EQ(httpGet(port, "/api/room?at=2999-01-01T00:00:00Z").status, 200);
  db.exec(
      "DROP TRIGGER sala_historico_entrada; DROP TRIGGER "
      "sala_historico_remocao; DROP TRIGGER sala_historico_saida; DROP "
      "TABLE sala_historico");
  waitForJson(port, "/api/occupancy",
              [](const HttpResponse& response, const Json& body) {
                return migrationsAre(response, body, {kHistoryMigration});
              });
  EXPECT_EQ(namedMigrations(port, "/api/room?at=2999-01-01T00:00:00Z"),
            Json({kHistoryMigration}));
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  waitForJson(port, "/api/room", [](const HttpResponse&, const Json& body) {
    return body["in_room"].size() == 1;
  });
  const std::string metrics = httpGet(port, "/metrics").body;
  EXPECT_NE(metrics.find("\nintercom_board_poll_failures_total 0\n"),
            std::string::npos)
      << metrics;
}

}  // namespace
