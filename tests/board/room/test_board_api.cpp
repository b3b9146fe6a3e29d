// The board's documents against the tables they come from: the room now and
// at any past instant, the exits, the occupancy series, the status and the
// event stream; the page's files; the headers every answer carries; and
// nothing of a user's e-mail, CPF or mobile in any of it. Each runs twice:
// with the board on the server's root account, which could read anything,
// and on its own SELECT-only one (db/board-account.sql), as it runs at a
// site.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "board_support.h"
#include "screens.h"

using intercom::core::Handle;

namespace {

using Json = nlohmann::json;
using namespace screen;

const std::regex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

Json jsonOf(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  Json json = Json::parse(response.body, nullptr, false);
  EXPECT_TRUE(json.is_object()) << "not a JSON object: " << response.body;
  return json.is_object() ? json : Json::object();
}

// The database's UTC text as the API writes it.
Json isoOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  std::string iso = text->substr(0, 19) + "." + text->substr(20, 3) + "Z";
  iso[10] = 'T';
  return iso;
}

Json numberOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::stoll(*text);
}

enum class Account { root, board };

std::string accountName(const ::testing::TestParamInfo<Account>& info) {
  return info.param == Account::root ? "AsRoot" : "AsTheBoardsAccount";
}
void PrintTo(Account account, std::ostream* out) {
  *out << (account == Account::root ? "root" : "the board's account");
}

// Byte for byte into a statement, whatever the bytes.
std::string hexLiteral(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string literal = "X'";
  for (unsigned char c : text) {
    literal += digits[c >> 4];
    literal += digits[c & 15];
  }
  return literal + "'";
}

class BoardApi : public ::testing::TestWithParam<Account> {
 protected:
  void SetUp() override {
    Env env = envFor(db_);
    if (GetParam() == Account::board) {
      account_ = std::make_unique<ScriptAccount>(db_, true);
      env = account_->env();
    }
    board_ = std::make_unique<BoardServer>(
        env, std::vector<std::string>{"--poll-interval", "0.2"});
    ASSERT_NE(board_->port(), 0);
    ASSERT_TRUE(board_->waitForDatabase("ok"));
  }
  // The room as the table holds it, as the API should write it.
  Json roomFromTable() {
    Json people = Json::array();
    for (const Row& row :
         db_.rows("SELECT id, usuario, hora_entrada, registrado_em_utc FROM "
                  "sala ORDER BY registro"))
      people.push_back({{"id", numberOrNull(row[0])},
                        {"name", row[1] ? Json(*row[1]) : Json(nullptr)},
                        {"hour", numberOrNull(row[2])},
                        {"since", isoOrNull(row[3])}});
    return people;
  }
  // Waits until the board's room is the table's (the next poll).
  Json settledRoom() {
    const Json expected = roomFromTable();
    Json room;
    for (int i = 0; i < 100; ++i) {
      room = jsonOf(httpGet(board_->port(), "/api/room"));
      if (room.value("in_room", Json()) == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(room["in_room"], expected);
    return room;
  }
  std::string serverNow() {
    return *db_.rows("SELECT UTC_TIMESTAMP(6)").at(0).at(0);
  }

  TestDatabase db_;
  std::unique_ptr<ScriptAccount> account_;
  std::unique_ptr<BoardServer> board_;
};

INSTANTIATE_TEST_SUITE_P(Accounts, BoardApi,
                         ::testing::Values(Account::root, Account::board),
                         accountName);

TEST_P(BoardApi, RoomIsTheTableInTheConsolesOrder) {
  expectRun("three entries", "9 7 ana 8\n9 8 bia 9\n9 7 ana 10\n", envFor(db_),
            {entryScreen(true), entryScreen(true), entryScreen(true)});
  // A row from before insert times were kept, and one without an hour.
  db_.exec(
      "INSERT INTO sala (usuario, id, hora_entrada, registrado_em_utc) "
      "VALUES ('ze', 3, NULL, NULL)");
  const Json room = settledRoom();
  ASSERT_TRUE(room.is_object());
  EXPECT_EQ(room.size(), 2u);
  EXPECT_TRUE(std::regex_match(room["as_of"].get<std::string>(), kIso));
  EXPECT_EQ(room["in_room"].size(), 4u);
  EXPECT_EQ(
      room["in_room"][3],
      (Json{{"id", 3}, {"name", "ze"}, {"hour", nullptr}, {"since", nullptr}}));
  EXPECT_TRUE(
      std::regex_match(room["in_room"][0]["since"].get<std::string>(), kIso));
}

// A muster's roster is the room as the poller read it: each person with
// their number, name and entry time, or null where the row has none.
TEST_P(BoardApi, AMustersRosterIsTheRoomAsPolled) {
  db_.exec(
      "INSERT INTO sala (usuario, id, hora_entrada, registrado_em_utc) VALUES "
      "('ana', 7, 8, '2026-12-15 08:59:01.250000'), ('ze', NULL, NULL, NULL)");
  const Json room = settledRoom();
  ASSERT_EQ(room["in_room"].size(), 2u);
  const HttpResponse started =
      httpRequest(board_->port(), "POST", "/api/musters", {},
                  R"({"kind":"drill"})");
  ASSERT_EQ(started.status, 201) << started.body;
  const Json muster = Json::parse(started.body, nullptr, false);
  EXPECT_EQ(muster["roster_as_of"], room["as_of"]);
  ASSERT_EQ(muster["people"].size(), 2u) << muster;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Json& person = muster["people"][i];
    EXPECT_EQ(person["id"], room["in_room"][i]["id"]);
    EXPECT_EQ(person["name"], room["in_room"][i]["name"]);
    EXPECT_EQ(person["since"], room["in_room"][i]["since"]);
  }
  EXPECT_EQ(muster["people"][0]["since"], "2026-12-15T08:59:01.250Z");
  EXPECT_EQ(muster["people"][1]["since"], nullptr);
}

// Quotes, backslashes, control characters (NUL among them) and markup,
// from the room, the exits, the room at an instant and the event stream.
TEST_P(BoardApi, NamesComeBackByteForByte) {
  const std::string names[] = {"<img src=x onerror=alert(1)>",
                               "a\"b\\c</script>",
                               "it's",
                               "Jos\xc3\xa9",
                               "\xf0\x9f\x9a\xaa",
                               "tab\there",
                               "line\nbreak\r\n",
                               std::string("nul\0after", 9),
                               "\x01\x1b[31m\x1f\x7f",
                               "\\u0041 \\n",
                               "  spaced\t "};
  const size_t count = std::size(names);
  // The exits first: once the room shows every name, so do they.
  for (size_t i = 0; i < count; ++i)
    db_.exec("INSERT INTO sala_saida (usuario, id, horario_saida) VALUES (" +
             hexLiteral(names[i]) + ", " + std::to_string(i) + ", 1)");
  for (size_t i = 0; i < count; ++i)
    db_.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES (" +
             hexLiteral(names[i]) + ", " + std::to_string(i) + ", 1)");
  std::string at = serverNow();
  at[10] = 'T';
  const auto namesOf = [](const Json& list) {
    std::vector<std::string> found;
    if (!list.is_array()) return found;
    for (const Json& person : list)
      found.push_back(person["name"].is_string()
                          ? person["name"].get<std::string>()
                          : "(not a string)");
    return found;
  };
  const std::vector<std::string> inOrder(std::begin(names), std::end(names));
  const std::vector<std::string> newestFirst(inOrder.rbegin(), inOrder.rend());

  EXPECT_EQ(namesOf(settledRoom()["in_room"]), inOrder);
  EXPECT_EQ(namesOf(jsonOf(
                httpGet(board_->port(), "/api/exits?limit=1000"))["exits"]),
            newestFirst);
  EXPECT_EQ(namesOf(jsonOf(httpGet(board_->port(),
                                   "/api/room?at=" + at + "Z"))["in_room"]),
            inOrder);
  HttpConnection stream(board_->port());
  stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.waitFor("event: status", 5, seen)) << seen;
  const size_t data = seen.find("\n\ndata: {");
  ASSERT_NE(data, std::string::npos) << seen;
  const size_t start = data + 8;
  const Json opening = Json::parse(
      seen.substr(start, seen.find("\n\n", start) - start), nullptr, false);
  ASSERT_TRUE(opening.is_object()) << seen;
  EXPECT_EQ(namesOf(opening["in_room"]), inOrder);
}

TEST_P(BoardApi, ExitsNewestFirstWithinTheirLimit) {
  for (int i = 1; i <= 60; ++i)
    db_.exec("INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('u" +
             std::to_string(i) + "', " + std::to_string(i) + ", " +
             std::to_string(i % 24) + ")");
  Json exits;
  for (int i = 0; i < 100; ++i) {
    exits = jsonOf(httpGet(board_->port(), "/api/exits"));
    // Fifty are there before the last ten are: wait for the newest.
    if (exits["exits"].size() == 50 && exits["exits"][0]["id"] == 60) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(exits["exits"].size(), 50u);
  EXPECT_TRUE(std::regex_match(exits["as_of"].get<std::string>(), kIso));
  const Rows newest = db_.rows(
      "SELECT id, usuario, horario_saida, registrado_em_utc FROM sala_saida "
      "ORDER BY registro DESC");
  for (size_t i = 0; i < 50; ++i)
    EXPECT_EQ(exits["exits"][i], (Json{{"id", numberOrNull(newest[i][0])},
                                       {"name", *newest[i][1]},
                                       {"hour", numberOrNull(newest[i][2])},
                                       {"at", isoOrNull(newest[i][3])}}));
  struct Case {
    const char* query;
    int status;
    size_t count;
  } cases[] = {
      {"?limit=1", 200, 1},    {"?limit=1000", 200, 60},
      {"?limit=60", 200, 60},  {"?limit=7", 200, 7},
      {"?limit=0", 400, 0},    {"?limit=1001", 400, 0},
      {"?limit=-1", 400, 0},   {"?limit=abc", 400, 0},
      {"?limit=", 400, 0},     {"?limit=1e3", 400, 0},
      {"?limit=%205", 400, 0}, {"?limit=99999999999", 400, 0},
      // The last of a repeated key, an encoded key, '+' as a space, and
      // escapes that are no escapes.
      {"?limit=5&limit=7", 200, 7}, {"?li%6Dit=7", 200, 7},
      {"?other=1&limit=7&", 200, 7}, {"?limit=+7", 400, 0},
      {"?limit=%zz", 400, 0},  {"?limit=7%", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse response =
        httpGet(board_->port(), std::string("/api/exits") + c.query);
    EXPECT_EQ(response.status, c.status);
    if (c.status != 200) continue;
    const Json body = Json::parse(response.body);
    ASSERT_EQ(body["exits"].size(), c.count);
    EXPECT_EQ(body["exits"][0]["name"], "u60");
  }
}

// Who was in the room at T, across entries, a removal and a re-entry.
TEST_P(BoardApi, RoomAtAnInstantFromTheHistory) {
  std::vector<std::string> instants{serverNow()};
  const char* steps[] = {"9 7 ana 8\n", "9 8 bia 9\n", "10 7 ana 12\n",
                         "9 7 ana 13\n"};
  for (const char* step : steps) {
    ConsoleRun run = runConsole(std::string(step) + "0\n", envFor(db_));
    ASSERT_EQ(run.status, 0);
    instants.push_back(serverNow());
  }
  // name and typed hour of each one in the room, in order of entry
  const std::vector<std::vector<std::pair<std::string, int>>> expected = {
      {},
      {{"ana", 8}},
      {{"ana", 8}, {"bia", 9}},
      {{"bia", 9}},
      {{"bia", 9}, {"ana", 13}},
  };
  for (size_t i = 0; i < instants.size(); ++i) {
    std::string iso = instants[i];
    iso[10] = 'T';
    SCOPED_TRACE(iso);
    const Json room =
        jsonOf(httpGet(board_->port(), "/api/room?at=" + iso + "Z"));
    ASSERT_EQ(room["in_room"].size(), expected[i].size());
    for (size_t p = 0; p < expected[i].size(); ++p) {
      EXPECT_EQ(room["in_room"][p]["name"], expected[i][p].first);
      EXPECT_EQ(room["in_room"][p]["hour"], expected[i][p].second);
      EXPECT_LE(room["in_room"][p]["since"].get<std::string>(),
                iso.substr(0, 23) + "Z");
    }
    EXPECT_EQ(room["as_of"], iso.substr(0, 23) + "Z");
  }
  // The same instant with its zone written as an offset, percent-encoded.
  std::string iso = instants[2];
  iso[10] = 'T';
  EXPECT_EQ(
      jsonOf(httpGet(board_->port(), "/api/room?at=" + iso + "%2B00%3A00")),
      jsonOf(httpGet(board_->port(), "/api/room?at=" + iso + "Z")));
  for (const char* bad :
       {"yesterday", "2026-12-15", "2026-12-15T12:00:00",
        "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T12:00:00.1234567Z", "2026-12-15T12:00:00+25:00", "",
        "2026-12-15T12:00:00Z%00"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(
        httpGet(board_->port(), std::string("/api/room?at=") + bad).status,
        400);
  }
}

TEST_P(BoardApi, OccupancyStepsThroughTheLastDay) {
  // An entry older than a day counts at the start of the window; one of two
  // days ago that was removed a day and a half ago counts nowhere. Written
  // first: a room that shows the console's entries below was read after
  // them.
  db_.exec(
      "INSERT INTO sala_historico (registro, id, usuario, hora, tipo, "
      "em_utc) VALUES (900, 1, 'old', 1, 'entrada', UTC_TIMESTAMP(6) - "
      "INTERVAL 30 HOUR), (901, 2, 'gone', 1, 'entrada', UTC_TIMESTAMP(6) "
      "- INTERVAL 48 HOUR), (901, 2, 'gone', 1, 'remocao', "
      "UTC_TIMESTAMP(6) - INTERVAL 36 HOUR)");
  ConsoleRun run = runConsole(
      "9 7 ana 8\n9 8 bia 9\n10 7 ana 12\n9 7 ana 13\n0\n", envFor(db_));
  ASSERT_EQ(run.status, 0);
  settledRoom();
  const Json series = jsonOf(httpGet(board_->port(), "/api/occupancy"));
  std::vector<long long> counts;
  for (const Json& point : series["points"]) {
    EXPECT_TRUE(std::regex_match(point["at"].get<std::string>(), kIso));
    counts.push_back(point["count"]);
  }
  EXPECT_EQ(counts, (std::vector<long long>{1, 2, 3, 2, 3, 3}));
  EXPECT_EQ(series["points"].front()["at"], series["from"]);
  EXPECT_EQ(series["points"].back()["at"], series["to"]);
  EXPECT_TRUE(std::regex_match(series["as_of"].get<std::string>(), kIso));
}

TEST_P(BoardApi, StatusHealthAndMetrics) {
  const Json status = jsonOf(httpGet(board_->port(), "/api/status"));
  EXPECT_EQ(status["database"], "ok");
  EXPECT_EQ(status["unreachable_since"], nullptr);
  EXPECT_TRUE(std::regex_match(status["now"].get<std::string>(), kIso));
  EXPECT_TRUE(std::regex_match(status["as_of"].get<std::string>(), kIso));
  const HttpResponse health = httpGet(board_->port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  db_.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('a', 1, 1), "
      "('b', 2, 2)");
  settledRoom();
  const HttpResponse metrics = httpGet(board_->port(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  for (const char* line :
       {"\nintercom_board_occupancy 2\n", "\nintercom_board_database_up 1\n",
        "\nintercom_board_poll_failures_total 0\n",
        "intercom_board_requests_total{status=\"200\"} ",
        "\nintercom_board_poll_duration_seconds_count "}) {
    SCOPED_TRACE(line);
    EXPECT_NE(metrics.body.find(line), std::string::npos) << metrics.body;
  }
}

TEST_P(BoardApi, EventStreamOpensWithTheRoomAndFollowsChanges) {
  HttpConnection stream(board_->port());
  stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.waitFor("event: status\ndata: ", 5, seen)) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("\r\n\r\nretry: 2000\n\ndata: {\"as_of\":"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("\"in_room\":[]}\n\n"), std::string::npos) << seen;
  const auto start = std::chrono::steady_clock::now();
  expectRun("an entry", "9 7 evento 8\n", envFor(db_), {entryScreen(true)});
  ASSERT_TRUE(stream.waitFor("\"name\":\"evento\"", 2, seen)) << seen;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  expectRun("item 10", "10 7 evento 9\n", envFor(db_), {exitScreen(true)});
  ASSERT_TRUE(stream.waitFor("\"in_room\":[]}\n\n", 2, seen)) << seen;
}

// An idle board reads its lists once: after the opening room a stream hears
// no room event, however many polls find nothing changed, until something
// does; and then one.
TEST(BoardEvents, AnIdleBoardSendsNoRoomEventAfterTheOpeningOne) {
  TestDatabase db;
  BoardServer board(envFor(db), {"--poll-interval", "0.1"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  HttpConnection stream(board.port());
  stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.waitFor("event: status", 5, seen)) << seen;
  ASSERT_NE(seen.find("data: {\"as_of\":"), std::string::npos) << seen;
  const std::string roomEvent = "data: {\"as_of\":";
  EXPECT_FALSE(stream.waitFor(roomEvent, 2, seen)) << "twenty idle polls";
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('once', 1, 1)");
  ASSERT_TRUE(stream.waitFor("\"name\":\"once\"", 5, seen)) << seen;
  EXPECT_FALSE(stream.waitFor(roomEvent, 2, seen)) << "after the change";
}

// Each open stream hears from the board on its interval even when nothing
// changes, as a comment for proxies and an event the page can see, with
// the interval the page measures silence by.
TEST(BoardKeepAlive, EveryStreamHearsFromTheBoardOnItsInterval) {
  TestDatabase db;
  BoardServer board(envFor(db), {"--keep-alive", "0.2"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  HttpConnection stream(board.port());
  stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string sign = ": keep-alive\nevent: alive\ndata: 200\n\n";
  std::string seen;
  ASSERT_TRUE(stream.waitFor(sign, 5, seen)) << seen;  // the opening one
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream.waitFor(sign, 1, seen)) << i;
  // Four on a 0.2 s timer: neither a burst nor the default 15 s apart.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(550));
  EXPECT_LT(took, std::chrono::seconds(2));
}

// Not even where a row's name is missing (NULL) and the user's row, with
// its e-mail, has the same id: a missing name stays missing.
TEST_P(BoardApi, NoEmailCpfOrMobileInAnyAnswer) {
  db_.exec(
      "INSERT INTO usuario VALUES (7, 'ana', 'mail.marker@x.br', "
      "'31415926535', '27182818284'), (8, NULL, 'other.marker@x.br', "
      "'16180339887', '14142135623')");
  expectRun("entry, item 10, entry", "9 7 ana 8\n10 7 ana 9\n9 7 ana 10\n",
            envFor(db_),
            {entryScreen(true), exitScreen(true), entryScreen(true)});
  db_.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES (NULL, 7, 11), "
      "(NULL, 8, 12)");
  db_.exec(
      "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES "
      "(NULL, 7, 13), (NULL, 8, 14)");
  const Json room = settledRoom();
  ASSERT_EQ(room["in_room"].size(), 3u);
  EXPECT_EQ(room["in_room"][1]["name"], nullptr);
  const Json exits =
      jsonOf(httpGet(board_->port(), "/api/exits?limit=1000"))["exits"];
  ASSERT_EQ(exits.size(), 3u);
  EXPECT_EQ(exits[0]["name"], nullptr);
  // A muster of the room, whose answers carry its people too.
  HttpConnection start(board_->port());
  const std::string body = R"({"kind":"drill"})";
  start.send("POST /api/musters HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  const HttpResponse started = start.receive();
  ASSERT_EQ(started.status, 201) << started.body;
  std::string everything = started.body;
  std::string at = serverNow();
  at[10] = 'T';
  for (const std::string& target :
       {std::string("/"), std::string("/api/room"),
        std::string("/api/exits?limit=1000"), std::string("/api/occupancy"),
        std::string("/api/status"), std::string("/metrics"),
        std::string("/healthz"), "/api/room?at=" + at + "Z",
        std::string("/api/musters"), std::string("/api/musters/current"),
        std::string("/api/musters/1/report.csv")}) {
    const HttpResponse response = httpGet(board_->port(), target);
    EXPECT_EQ(response.status, 200) << target;
    everything += response.body;
    for (const auto& [name, value] : response.headers) everything += value;
  }
  HttpConnection stream(board_->port());
  stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.waitFor("event: muster", 5, seen));
  everything += seen;
  ASSERT_TRUE(stream.waitFor("\n\n", 5, seen));
  everything += seen;
  EXPECT_NE(everything.find("\"ana\""), std::string::npos);
  EXPECT_NE(everything.find("\"name\":null"), std::string::npos);
  EXPECT_NE(everything.find(",ana,"), std::string::npos);
  for (const char* marker : {"marker", "x.br", "31415926535", "27182818284",
                             "16180339887", "14142135623"})
    EXPECT_EQ(everything.find(marker), std::string::npos) << marker;
}

TEST_P(BoardApi, EveryAnswerCarriesTheSecurityHeaders) {
  struct Case {
    const char* target;
    int status;
    const char* cacheControl;
  } cases[] = {
      {"/", 200, "no-cache"},
      {"/api/room", 200, "no-store"},
      {"/api/exits", 200, "no-store"},
      {"/api/occupancy", 200, "no-store"},
      {"/api/status", 200, "no-store"},
      {"/metrics", 200, "no-store"},
      {"/healthz", 200, "no-store"},
      {"/no-such-file", 404, "no-store"},
      {"/api/exits?limit=0", 400, "no-store"},
      {"/../etc/passwd", 404, "no-store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse response = httpGet(board_->port(), c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; "
              "img-src 'self'; connect-src 'self'; base-uri 'none'; "
              "form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(response.header("referrer-policy"), "same-origin");
    EXPECT_EQ(response.header("x-frame-options"), "DENY");
    EXPECT_EQ(response.header("cache-control"), c.cacheControl);
    // Plain HTTP: no HSTS, which only means something over TLS.
    EXPECT_EQ(response.header("strict-transport-security"), "");
  }
  HttpConnection other(board_->port());
  other.send("POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  const HttpResponse post = other.receive();
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET");
  EXPECT_EQ(post.header("x-frame-options"), "DENY");
}

TEST_P(BoardApi, ThePagesFilesAreServedAsTheyAre) {
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(INTERCOM_BOARD_WWW)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    const HttpResponse response = httpGet(board_->port(), "/" + name);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, readFile(entry.path()));
    const std::string type = response.header("content-type");
    const std::string extension = entry.path().extension();
    const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"}};
    if (types.count(extension)) {
      EXPECT_EQ(type, types.at(extension));
    }
  }
  ASSERT_GT(files, 0u) << "src/board/www/ is empty";
  EXPECT_EQ(httpGet(board_->port(), "/").body,
            readFile(std::string(INTERCOM_BOARD_WWW) + "/index.html"));
}

// The database goes away and comes back: the board says so, keeps the last
// room it read, and recovers by itself.
TEST(BoardDatabase, UnreachableAndBack) {
  PrivateServer server;
  Handle admin = adminConnection(server.port(), "meubanco");
  execute(admin.get(),
          "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  BoardServer board(server.env(), {"--poll-interval", "0.2"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  HttpConnection stream(board.port());
  stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(stream.waitFor("\"database\":\"ok\"", 5, seen));

  server.stop();
  ASSERT_TRUE(board.waitForDatabase("unreachable"));
  ASSERT_TRUE(stream.waitFor("\"database\":\"unreachable\"", 5, seen));
  const Json status = Json::parse(httpGet(board.port(), "/api/status").body);
  EXPECT_TRUE(
      std::regex_match(status["unreachable_since"].get<std::string>(), kIso));
  EXPECT_LE(status["as_of"].get<std::string>(),
            status["unreachable_since"].get<std::string>());
  EXPECT_EQ(httpGet(board.port(), "/healthz").status, 503);
  const Json room = Json::parse(httpGet(board.port(), "/api/room").body);
  EXPECT_EQ(room["in_room"][0]["name"], "ana");
  EXPECT_EQ(room["as_of"], status["as_of"]);

  server.start();
  ASSERT_TRUE(board.waitForDatabase("ok"));
  EXPECT_EQ(httpGet(board.port(), "/healthz").status, 200);
  EXPECT_TRUE(stream.waitFor("\"database\":\"ok\"", 5, seen));
}

}  // namespace
