// The musters' API as the board's I/O thread serves it, against a real
// database: every answer with its status, the document, the roster, the
// list, the CSV report and the events; every action in chamada_evento once,
// in order, under its key; a board started again finds the open muster.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "muster_harness.h"

using intercom::board::Caller;
using intercom::board::Musters;
using intercom::board::Role;
using intercom::board::RoomPerson;

namespace {

using Json = nlohmann::json;
using boost::beast::http::verb;

// Used with regex_match, which must cover the whole string: exactly three digits of milliseconds
// and a closing Z, so a time with an offset or with microseconds fails.
const std::regex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// The third person has neither id, name nor time of entry, so the tests that use this room also
// cover a roster line made of nulls.
std::vector<RoomPerson> threeInTheRoom() {
  return {{7, "ana", "2026-12-15T08:00:00.000Z"},
          {8, "Bia Conceição", "2026-12-15T08:30:00.000Z"},
          {std::nullopt, std::nullopt, std::nullopt}};
}

// Every test gets a database and a board of its own. The order of the two members matters: the
// board is built from the database's settings, and it is destroyed first, while the database still
// exists.
class MusterApi : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.setRoom(threeInTheRoom(), "2026-12-15T09:00:00.123Z");
  }
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns something. After a failed start the caller still gets whatever JSON came
  // back.
  Json started(const std::string& body = R"({"kind":"drill"})") {
    const Answer answer = board_.post("/api/musters", body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json();
  }

  TestDatabase db_;
  MusterHarness board_{db_.settings()};
};

TEST_F(MusterApi, EveryAnswerWithItsStatus) {
  EXPECT_EQ(board_.get("/api/musters/current").status, 404);
  const Json first = started(R"({"kind":"drill","note":"2º andar"})");
  const long long id = first["id"];
  const std::string m = "/api/musters/" + std::to_string(id);
  // The steps share one muster and depend on their order. Person 4 is 404 until the people step
  // adds a fourth to the roster of three, then 200; after the close, marks and additions turn from
  // 200 and 201 into 409, while reading the muster and its report still works.
  struct Step {
    verb method;
    std::string target, body;
    int status;
  } steps[] = {
      {verb::post, "/api/musters", R"({"kind":"real"})", 409},
      {verb::get, "/api/musters/current", "", 200},
      {verb::get, m, "", 200},
      {verb::post, m + "/marks", R"({"person":1,"status":"safe"})", 200},
      {verb::post, m + "/marks", R"({"person":1,"status":"help"})", 200},
      {verb::post, m + "/marks", R"({"person":3,"status":"absent"})", 200},
      {verb::post, m + "/marks", R"({"person":4,"status":"safe"})", 404},
      {verb::post, m + "/marks", R"({"person":0,"status":"safe"})", 404},
      {verb::post, m + "/marks", R"({"person":1,"status":"lost"})", 400},
      {verb::post, m + "/people", R"({"name":"Zé","status":"safe"})", 201},
      {verb::post, m + "/marks", R"({"person":4,"status":"help"})", 200},
      {verb::post, "/api/musters/99/marks", R"({"person":1,"status":"safe"})",
       404},
      {verb::get, "/api/musters/99", "", 404},
      {verb::get, "/api/musters/abc", "", 404},
      {verb::get, "/api/musters/0", "", 404},
      {verb::get, m + "/elsewhere", "", 404},
      {verb::get, m + "/marks", "", 405},
      {verb::post, m, "", 405},
      {verb::post, "/api/musters/current", "", 405},
      {verb::post, m + "/close", "", 200},
      {verb::post, m + "/close", "", 409},
      {verb::post, m + "/marks", R"({"person":1,"status":"safe"})", 409},
      {verb::post, m + "/people", R"({"name":"Ana","status":"safe"})", 409},
      {verb::get, "/api/musters/current", "", 404},
      {verb::get, m, "", 200},
      {verb::get, m + "/report.csv", "", 200},
      {verb::post, "/api/musters", R"({"kind":"real"})", 201},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target + " " + step.body);
    const Answer answer = board_.call(step.method, step.target, step.body);
    EXPECT_EQ(answer.status, step.status) << answer.body;
    // A 405 must name the method that would work. In these steps each such path takes just one, so
    // a refused GET expects POST and a refused POST expects GET.
    if (step.status == 405) {
      EXPECT_EQ(answer.allow,
                step.method == verb::get ? std::string("POST")
                                         : std::string("GET"));
    }
    // The CSV report is left out by its type; errors are checked like successes, so a refusal must
    // be valid JSON too.
    if (answer.type == std::string("application/json")) {
      EXPECT_FALSE(answer.json().is_discarded()) << answer.body;
    }
  }
  // A refused second start names the open muster.
  const Json refused = board_.post("/api/musters", R"({"kind":"drill"})").json();
  // The last step opened a second muster, so the open one is the first number plus one.
  EXPECT_EQ(refused["id"], id + 1);
  EXPECT_TRUE(refused["error"].is_string());
}

// Each answer carries the whole document, as it is once the action is safe.
TEST_F(MusterApi, TheDocumentAndItsLog) {
  const Json start = started(R"({"kind":"real","note":"alarme às 14h"})");
  // Compared as a set for equality, so a key that is added to the document fails the test just
  // like one that is lost.
  const std::set<std::string> keys = {
      "id",         "kind",      "note",   "started_at", "started_by",
      "roster_as_of", "closed_at", "closed_by", "counts", "pending",
      "people",     "log"};
  std::set<std::string> found;
  for (const auto& item : start.items()) found.insert(item.key());
  EXPECT_EQ(found, keys);
  EXPECT_EQ(start["kind"], "real");
  EXPECT_EQ(start["note"], "alarme às 14h");
  EXPECT_EQ(start["started_by"], "ana");
  EXPECT_TRUE(std::regex_match(start["started_at"].get<std::string>(), kIso));
  EXPECT_EQ(start["roster_as_of"], "2026-12-15T09:00:00.123Z");
  EXPECT_EQ(start["closed_at"], nullptr);
  EXPECT_EQ(start["pending"], 0);
  // The three people in the room all begin as unknown, including the one without id or name.
  EXPECT_EQ(start["counts"],
            (Json{{"unknown", 3}, {"safe", 0}, {"help", 0}, {"absent", 0}}));
  // Persons are numbered from 1, so index 1 holds person 2. The number is the muster's own and has
  // nothing to do with the room id, which is 8 here.
  EXPECT_EQ(start["people"][1],
            (Json{{"person", 2},
                  {"id", 8},
                  {"name", "Bia Conceição"},
                  {"since", "2026-12-15T08:30:00.000Z"},
                  {"status", "unknown"},
                  {"marked_by", nullptr},
                  {"marked_at", nullptr},
                  {"added", false}}));
  // Someone the room knows nothing about keeps a line with nulls instead of being dropped, or the
  // count would be one short.
  EXPECT_EQ(start["people"][2]["id"], nullptr);
  EXPECT_EQ(start["people"][2]["name"], nullptr);
  ASSERT_EQ(start["log"].size(), 1u);
  EXPECT_EQ(start["log"][0]["action"], "start");
  EXPECT_EQ(start["log"][0]["address"], "192.0.2.7");

  const std::string m = "/api/musters/" + start["id"].dump();
  // A second caller with another name, role and an IPv6 address, so the log can be seen to record
  // who made each mark and from where.
  const Caller bia{"bia", Role::marshal, "2001:db8::2"};
  board_.call(verb::post, m + "/marks", R"({"person":2,"status":"help"})",
              bia);
  const Json marked =
      board_.post(m + "/marks", R"({"person":2,"status":"safe"})").json();
  // Marked again: the status replaced, the log keeps both.
  EXPECT_EQ(marked["people"][1]["status"], "safe");
  // The mark by bia came first; the default caller's later one replaces both the status and its
  // author, and bia remains only in the log.
  EXPECT_EQ(marked["people"][1]["marked_by"], "ana");
  EXPECT_EQ(marked["counts"],
            (Json{{"unknown", 2}, {"safe", 1}, {"help", 0}, {"absent", 0}}));
  ASSERT_EQ(marked["log"].size(), 3u);
  // The time cannot be known beforehand, so it is copied from the answer itself; every other field
  // is compared, and an unexpected one would fail.
  EXPECT_EQ(marked["log"][1],
            (Json{{"at", marked["log"][1]["at"]},
                  {"by", "bia"},
                  {"address", "2001:db8::2"},
                  {"action", "mark"},
                  {"person", 2},
                  {"status", "help"}}));
  EXPECT_EQ(marked["log"][2]["status"], "safe");
  // Comparing these times as text gives their order in time, because they have a fixed width and
  // are all in UTC. Equal times are allowed, since two marks may fall in the same millisecond.
  EXPECT_LE(marked["log"][1]["at"].get<std::string>(),
            marked["log"][2]["at"].get<std::string>());

  const Json added =
      board_.post(m + "/people", R"({"name":"Visita","status":"absent"})")
          .json();
  // The added person takes the next number after the roster of three. Adding counts as a first
  // mark, so marked_at equals the time of the log entry, while id and since stay null.
  EXPECT_EQ(added["people"][3],
            (Json{{"person", 4},
                  {"id", nullptr},
                  {"name", "Visita"},
                  {"since", nullptr},
                  {"status", "absent"},
                  {"marked_by", "ana"},
                  {"marked_at", added["log"][3]["at"]},
                  {"added", true}}));
  EXPECT_EQ(added["log"][3]["action"], "add");
  EXPECT_EQ(added["log"][3]["person"], 4);

  const Json closed = board_.post(m + "/close").json();
  EXPECT_EQ(closed["closed_by"], "ana");
  // Index 4 is the fifth entry: the start, two marks, one addition and the close.
  EXPECT_EQ(closed["closed_at"], closed["log"][4]["at"]);
  EXPECT_EQ(closed["log"][4]["action"], "close");
  // A later read must give exactly the document that the closing answer carried.
  EXPECT_EQ(board_.get(m).json(), closed);
}

TEST_F(MusterApi, BodiesThatAreNotWhatIsAsked) {
  const Json start = started();
  const std::string m = "/api/musters/" + start["id"].dump();
  // One character over the limit of 200 that is tried from the other side below.
  const std::string tooLong(201, 'x');
  // The bodies cover broken JSON, values that are not objects, missing and unknown keys, wrong
  // types and words outside the accepted ones. Case counts, so SAFE is refused. A close accepts an
  // empty body or an empty object, but not null or an array.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/musters", ""},
      {"/api/musters", "{"},
      {"/api/musters", "[]"},
      {"/api/musters", R"({})"},
      {"/api/musters", R"({"kind":"fire"})"},
      {"/api/musters", R"({"kind":1})"},
      {"/api/musters", R"({"kind":"drill","note":")" + tooLong + "\"}"},
      {"/api/musters", R"({"kind":"drill","note":5})"},
      {"/api/musters", R"({"kind":"drill","extra":1})"},
      {m + "/marks", ""},
      {m + "/marks", R"({"person":"1","status":"safe"})"},
      {m + "/marks", R"({"person":1.5,"status":"safe"})"},
      {m + "/marks", R"({"person":1})"},
      {m + "/marks", R"({"status":"safe"})"},
      {m + "/marks", R"({"person":1,"status":"SAFE"})"},
      {m + "/marks", R"({"person":1,"status":"safe","by":"x"})"},
      {m + "/people", R"({"name":"Zé"})"},
      {m + "/people", R"({"name":"Zé","status":"ok"})"},
      {m + "/people", R"({"name":null,"status":"safe"})"},
      {m + "/close", "[]"},
      {m + "/close", R"({"now":true})"},
      {m + "/close", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(board_.post(c.target, c.body).status, 400);
  }
  // None of them changed anything.
  EXPECT_EQ(board_.get(m).json()["log"].size(), 1u);
  // A start writes only rows of these two kinds, so any other row would come from one of the
  // refused marks, additions or closes.
  EXPECT_EQ(db_.rows("SELECT COUNT(*) FROM chamada_evento WHERE tipo <> "
                     "'inicio' AND tipo <> 'pessoa'"),
            (Rows{{"0"}}));
  // The note may be 200 characters, accents counting one each.
  EXPECT_EQ(board_.post(m + "/close", "{}").status, 200);
  const std::string note(200, 'a');
  std::string accents;
  // Two bytes each in UTF-8, so this note is 400 bytes long; a limit counted in bytes would refuse
  // it.
  for (int i = 0; i < 200; ++i) accents += "é";
  // The empty string is a valid note and must come back as an empty string, not as null.
  for (const std::string& text : {note, accents, std::string()}) {
    const Answer answer = board_.post(
        "/api/musters", R"({"kind":"drill","note":")" + text + "\"}");
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(answer.json()["note"], text);
    // Only one muster may be open at a time, so without this close the next start would answer
    // 409.
    board_.post("/api/musters/" + answer.json()["id"].dump() + "/close");
  }
}

TEST_F(MusterApi, NamesOfPeopleAdded) {
  const std::string m = "/api/musters/" + started()["id"].dump();
  std::string longest;
  // 255 characters in 510 bytes. This length is accepted, and one more letter, 256 characters, is
  // refused, so the limit counts characters.
  for (int i = 0; i < 255; ++i) longest += "ç";
  // Markup and emoji are ordinary names and are accepted. Refused are the empty name, control
  // characters (below 0x20, DEL, and U+0085 written as C2 85) and bytes that are not valid UTF-8.
  // The name with a NUL passes its length, since the constructor would otherwise stop at the NUL.
  struct Case {
    std::string name;
    int status;
  } cases[] = {
      {"Zé da Silva", 201},
      {"<script>alert(1)</script>", 201},
      {"\xf0\x9f\x9a\x92 bombeiro", 201},
      {longest, 201},
      {"", 400},
      {longest + "a", 400},
      {"tab\there", 400},
      {"line\nbreak", 400},
      {std::string("nul\0x", 5), 400},
      {"del\x7f", 400},
      {"c1\xc2\x85", 400},
      {"\xff\xfe", 400},
      {"\xc0\xaf", 400},        // overlong
      {"\xed\xa0\x80", 400},    // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Escaped as JSON needs, other bytes as they are: bytes that are not
    // UTF-8 reach the board as such.
    std::string quoted = "\"";
    for (const char ch : c.name) {
      if (ch == '"' || ch == '\\') {
        quoted += '\\';
        quoted += ch;
      } else if (static_cast<unsigned char>(ch) < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", ch);
        quoted += escape;
      } else {
        quoted += ch;
      }
    }
    const Answer answer =
        board_.post(m + "/people", "{\"name\":" + quoted + "\",\"status\":\"safe\"}");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 201) {
      // An addition goes to the end of the roster, and its name must come back byte for byte,
      // markup included.
      EXPECT_EQ(answer.json()["people"].back()["name"], c.name);
    }
  }
}

TEST_F(MusterApi, TheRosterIsTheBoardsLastReadOfTheRoom) {
  // Someone in the room twice (in, never out, in again) is one person.
  board_.setRoom({{7, "ana", "2026-12-15T08:00:00.000Z"},
                  {8, "bia", "2026-12-15T08:10:00.000Z"},
                  {7, "ana", "2026-12-15T08:20:00.000Z"},
                  {std::nullopt, "sem id", std::nullopt},
                  {std::nullopt, "sem id", std::nullopt}},
                 "2026-12-15T10:00:00.000Z");
  // Five entries give four people: the two with id 7 are merged, while the two without an id stay
  // apart, since nothing shows that they are the same person.
  const Json muster = started();
  EXPECT_EQ(muster["roster_as_of"], "2026-12-15T10:00:00.000Z");
  std::vector<std::string> names;
  for (const Json& person : muster["people"]) {
    names.push_back(person["name"]);
    // The name has just been added, so the size is the position counted from 1: persons are
    // numbered 1 to 4 with no gap where the repeated entry was.
    EXPECT_EQ(person["person"], names.size());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"ana", "bia", "sem id", "sem id"}));
  // Of the two entries for id 7 the earlier one counts, 08:00 and not 08:20.
  EXPECT_EQ(muster["people"][0]["since"], "2026-12-15T08:00:00.000Z");
  // The second board below works on the same database, where a muster left open would stop it from
  // starting its own.
  board_.post("/api/musters/" + muster["id"].dump() + "/close");

  // A board that never read the room starts with nobody, and says so.
  MusterHarness blind(db_.settings());
  const Answer answer = blind.post("/api/musters", R"({"kind":"real"})");
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.json()["people"], Json::array());
  EXPECT_EQ(answer.json()["roster_as_of"], nullptr);
  // The number goes on from the one in the database, although this board did not start the earlier
  // muster itself.
  EXPECT_EQ(answer.json()["id"], muster["id"].get<long long>() + 1);
}

TEST_F(MusterApi, ListNewestFirstWithTheirCounts) {
  std::vector<long long> ids;
  for (int i = 0; i < 3; ++i) {
    // Muster i gets i marks, so the three have 0, 1 and 2 people marked. The middle one is real
    // and the last one stays open, which lets every item of the list be told apart.
    const Json muster = started(i == 1 ? R"({"kind":"real"})" : R"({"kind":"drill"})");
    ids.push_back(muster["id"]);
    const std::string m = "/api/musters/" + muster["id"].dump();
    for (int p = 1; p <= i; ++p)
      board_.post(m + "/marks", "{\"person\":" + std::to_string(p) +
                                    ",\"status\":\"safe\"}");
    if (i < 2) board_.post(m + "/close");
  }
  // The board forgets musters the database holds whole; the list is the
  // database's, with what the board holds on top.
  board_.close();
  board_.open();
  const Json list = board_.get("/api/musters").json();
  ASSERT_EQ(list["musters"].size(), 3u) << list;
  for (size_t i = 0; i < 3; ++i) {
    const Json& item = list["musters"][i];
    // The list is newest first, so position 0 is the muster made last (2) and position 2 the one
    // made first (0).
    const int made = 2 - int(i);
    EXPECT_EQ(item["id"], ids[made]);
    EXPECT_EQ(item["kind"], made == 1 ? "real" : "drill");
    EXPECT_TRUE(std::regex_match(item["started_at"].get<std::string>(), kIso));
    EXPECT_EQ(item["closed_at"].is_null(), made == 2);
    // With three people in the room, the muster with made = 1 has 2 unknown and 1 safe.
    EXPECT_EQ(item["counts"], (Json{{"unknown", 3 - made},
                                    {"safe", made},
                                    {"help", 0},
                                    {"absent", 0}}));
    std::set<std::string> keys;
    for (const auto& field : item.items()) keys.insert(field.key());
    // An item of the list is shorter than the full document: no people, no log and no note.
    EXPECT_EQ(keys, (std::set<std::string>{"id", "kind", "started_at",
                                           "closed_at", "counts"}));
  }
  // The limit runs from 1 to 1000, and a value above the number of musters simply returns all
  // three. An empty limit is refused, not taken as a missing one.
  struct Case {
    std::string query;
    int status;
    size_t count;
  } cases[] = {{"?limit=1", 200, 1},  {"?limit=2", 200, 2},
               {"?limit=1000", 200, 3}, {"?limit=0", 400, 0},
               {"?limit=1001", 400, 0}, {"?limit=x", 400, 0},
               {"?limit=", 400, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = board_.get("/api/musters" + c.query);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.json()["musters"].size(), c.count);
      // The limit drops the oldest musters, so the newest one stays first whatever its value.
      EXPECT_EQ(answer.json()["musters"][0]["id"], ids[2]);
    }
  }
}

// RFC 4180 read back, every name whole, and no cell a spreadsheet would run.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // There is one row with one empty cell from the start, so the last cell of the last row exists
  // for every character that follows.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the second is skipped. This has to be
      // tested before the single quote, which ends the quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only CR followed by LF outside quotes ends a row; a lone CR is kept as part of the cell.
      // The new row again begins with one empty cell.
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += c;
    }
  }
  // A line break at the end of the text has opened one more row with a single empty cell, which is
  // not a record.
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

TEST_F(MusterApi, ReportAsCsvWithFormulasDisarmed) {
  // The first six begin with a character that can make a spreadsheet read a cell as a formula. The
  // others try the CSV quoting with a comma and a quote, an accent, and a name that needs nothing.
  const std::vector<std::string> names = {
      "=HYPERLINK(\"http://x\")", "+1+1", "-2", "@SUM(A1)", "\tcmd",
      "\rcmd", "a,b", "quote \" inside", "José", "plain"};
  std::vector<RoomPerson> room;
  // The ids run from -1 to 8, so the first one also begins with a minus sign and tests a cell that
  // is not a name.
  for (size_t i = 0; i < names.size(); ++i)
    room.push_back({static_cast<long long>(i) - 1, names[i], std::nullopt});
  board_.setRoom(room, "2026-12-15T09:00:00.000Z");
  const Json muster = started();
  const std::string m = "/api/musters/" + muster["id"].dump();
  board_.post(m + "/marks", R"({"person":9,"status":"safe"})");
  board_.post(m + "/people", R"({"name":"line\u2028two","status":"help"})");
  const Answer report = board_.get(m + "/report.csv");
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(report.type, std::string("text/csv; charset=utf-8; header=present"));
  EXPECT_EQ(report.attachment, "chamada-" + muster["id"].dump() + ".csv");
  // The body opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding. It is three bytes long and is cut off before parsing, or it would stick to the first
  // heading.
  ASSERT_EQ(report.body.rfind("\xef\xbb\xbf", 0), 0u);
  const auto rows = parseCsv(report.body.substr(3));
  // The heading, ten people from the room and the one added: twelve rows.
  ASSERT_EQ(rows.size(), names.size() + 2);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"person", "id", "name", "status",
                                               "marked_by", "marked_at",
                                               "added"}));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[0], std::to_string(i + 1));
    const bool formula = std::string("=+-@\t\r").find(names[i][0]) !=
                         std::string::npos;
    // A risky name gets an apostrophe in front and is otherwise unchanged; the rest must come
    // through exactly, so a comma or quote in the middle adds nothing.
    EXPECT_EQ(row[2], formula ? "'" + names[i] : names[i]);
    // An id of -1 begins with '-' as well.
    EXPECT_EQ(row[1], i == 0 ? "'-1" : std::to_string(i - 1));
  }
  // Row 0 is the heading, so row 9 is person 9, the one marked above.
  EXPECT_EQ(rows[9][3], "safe");
  EXPECT_EQ(rows[9][4], "ana");
  EXPECT_TRUE(std::regex_match(rows[9][5], kIso));
  EXPECT_EQ(rows[9][6], "false");
  // The added person has no id, which gives an empty cell. The time is taken from the row itself
  // because it cannot be predicted.
  EXPECT_EQ(rows[11], (std::vector<std::string>{"11", "", "line\u2028two",
                                                "help", "ana", rows[11][5],
                                                "true"}));
  // Every cell that starts with a formula's sign starts with the apostrophe.
  for (const auto& row : rows)
    for (const std::string& cell : row)
      if (!cell.empty()) {
        EXPECT_EQ(std::string("=+-@\t\r").find(cell[0]), std::string::npos)
            << cell;
      }
}

// What the database holds: each action once, in order, under its key; and a
// board started again (no journal) holds the open muster it finds there.
TEST_F(MusterApi, EveryActionInTheDatabaseOnceAndFoundAgainAfterARestart) {
  const Json muster = started(R"({"kind":"drill","note":"n"})");
  const std::string id = muster["id"].dump();
  const std::string m = "/api/musters/" + id;
  board_.post(m + "/marks", R"({"person":1,"status":"safe"})");
  board_.post(m + "/marks", R"({"person":1,"status":"absent"})");
  board_.post(m + "/people", R"({"name":"Zé","status":"help"})");
  EXPECT_EQ(
      db_.rows("SELECT tipo, linha, passo, pessoa, id, nome, situacao, "
               "modalidade, nota, por, endereco FROM chamada_evento WHERE "
               "chamada = " + id + " ORDER BY evento"),
      (Rows{{"inicio", "0", "1", std::nullopt, std::nullopt, std::nullopt,
             std::nullopt, "drill", "n", "ana", "192.0.2.7"},
            {"pessoa", "1", "1", "1", "7", "ana", "unknown", std::nullopt,
             std::nullopt, "ana", "192.0.2.7"},
            {"pessoa", "2", "1", "2", "8", "Bia Conceição", "unknown",
             std::nullopt, std::nullopt, "ana", "192.0.2.7"},
            {"pessoa", "3", "1", "3", std::nullopt, std::nullopt, "unknown",
             std::nullopt, std::nullopt, "ana", "192.0.2.7"},
            {"marca", "0", "2", "1", std::nullopt, std::nullopt, "safe",
             std::nullopt, std::nullopt, "ana", "192.0.2.7"},
            {"marca", "0", "3", "1", std::nullopt, std::nullopt, "absent",
             std::nullopt, std::nullopt, "ana", "192.0.2.7"},
            {"adicao", "0", "4", "4", std::nullopt, "Zé", "help",
             std::nullopt, std::nullopt, "ana", "192.0.2.7"}}));
  // One key per action, the start's shared by its roster.
  EXPECT_EQ(db_.rows("SELECT COUNT(DISTINCT chave), COUNT(*) FROM "
                     "chamada_evento WHERE linha = 0"),
            (Rows{{"4", "4"}}));
  // Kept whole, so that the comparison after the restart covers the log and its times as well as
  // the statuses.
  const Json before = board_.get(m).json();

  board_.close();
  board_.open();
  EXPECT_EQ(board_.get("/api/musters/current").json(), before);
  // The muster found again must be usable, not just readable: it takes a mark here, and next it
  // still blocks a second start.
  EXPECT_EQ(board_.post(m + "/marks", R"({"person":2,"status":"safe"})").status,
            200);
  EXPECT_EQ(board_.post("/api/musters", R"({"kind":"drill"})").status, 409);
  const Json closed = board_.post(m + "/close").json();
  board_.close();
  board_.open();
  // The close has to survive the restart too, or the board would take the muster for the open one.
  EXPECT_EQ(board_.get("/api/musters/current").status, 404);
  // A closed muster read back from the database is the one the board held.
  EXPECT_EQ(board_.get(m).json(), closed);
  const Answer next = board_.post("/api/musters", R"({"kind":"real"})");
  // The numbering goes on after a restart instead of beginning again at 1.
  EXPECT_EQ(next.json()["id"], muster["id"].get<long long>() + 1);
}

// A viewer's long lists of the musters must not hold up a marshal's mark:
// the store takes the writes first, and a caller has a few reads under way
// at most, the rest answered 503 at once.
TEST(MusterReads, AViewersReadsWaitBehindAMarshalsWrites) {
  TestDatabase db;
  // A thousand closed musters of twenty people each: a list of them all is
  // long.
  db.exec(
      "INSERT INTO chamada_evento (chave, linha, chamada, passo, tipo, "
      "pessoa, nome, situacao, modalidade, por, endereco, em_utc) SELECT "
      "RANDOM_BYTES(16), IF(p.seq > 20, 0, p.seq), m.seq, IF(p.seq > 20, 2, 1), "
      "CASE WHEN p.seq = 0 THEN 'inicio' WHEN p.seq > 20 THEN 'encerramento' "
      "ELSE 'pessoa' END, IF(p.seq BETWEEN 1 AND 20, p.seq, NULL), "
      "IF(p.seq BETWEEN 1 AND 20, 'alguém', NULL), "
      "IF(p.seq BETWEEN 1 AND 20, 'unknown', NULL), "
      "IF(p.seq = 0, 'drill', NULL), 'outra', '127.0.0.9', UTC_TIMESTAMP(6) "
      "FROM seq_1_to_1000 m, seq_0_to_21 p");
  MusterHarness board(db.settings());
  board.setRoom(threeInTheRoom(), "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"real"})");
  ASSERT_EQ(start.status, 201) << start.body;
  // The database already holds musters 1 to 1000, all closed, so the start is allowed and takes
  // the next number.
  EXPECT_EQ(start.json()["id"], 1001);
  const Caller viewer{"vera", Role::viewer, "192.0.2.9"};
  // Requests sent this way are not waited for; their status stays 0 until the answer arrives. All
  // twenty lists go out before the mark, so serving strictly in order of arrival would put the
  // mark last.
  std::vector<std::shared_ptr<Answer>> lists;
  for (int i = 0; i < 20; ++i)
    lists.push_back(board.send(verb::get, "/api/musters?limit=1000", "", viewer));
  const std::shared_ptr<Answer> mark = board.send(
      verb::post, "/api/musters/1001/marks", R"({"person":1,"status":"safe"})");
  // The marshal's own read has a share of its own.
  const std::shared_ptr<Answer> own = board.send(verb::get, "/api/musters?limit=1000");
  // The mark and all twenty lists must be answered before the orders are compared, since an answer
  // still missing would be counted as neither listed nor refused.
  ASSERT_TRUE(board.runUntil([&] {
    return mark->status != 0 &&
           std::all_of(lists.begin(), lists.end(),
                       [](const auto& list) { return list->status != 0; });
  }, 60));
  EXPECT_EQ(mark->status, 200) << mark->body;
  // At most the one read under way when the mark came.
  size_t listedBeforeTheMark = 0;
  for (const auto& list : lists)
    listedBeforeTheMark += list->status == 200 && list->order < mark->order;
  // The answers' order numbers are compared, not times. Refused lists do not count here, because
  // they are answered at once and may well come before the mark.
  EXPECT_LE(listedBeforeTheMark, 1u);
  size_t listed = 0, refused = 0;
  for (const auto& list : lists) {
    listed += list->status == 200;
    refused += list->status == 503;
  }
  // The viewer gets exactly as many lists as the limit per caller allows, and each of the
  // remaining requests must be a 503, with no other status in between.
  EXPECT_EQ(listed, intercom::board::MusterReads::kReadsPerCaller);
  EXPECT_EQ(refused, lists.size() - listed);
  for (const auto& list : lists)
    if (list->status == 503)
      EXPECT_NE(list->json()["error"].get<std::string>().find("under way"),
                std::string::npos);
  // The wait above did not include this read, so it needs one of its own.
  ASSERT_TRUE(board.runUntil([&] { return own->status != 0; }));
  EXPECT_EQ(own->status, 200) << own->body;
  // There are 1001 musters by now, and the limit cuts the list to 1000.
  EXPECT_EQ(own->json()["musters"].size(), 1000u);
  // Its reads answered, the viewer may read again.
  EXPECT_EQ(board.call(verb::get, "/api/musters?limit=1", "", viewer).status, 200);
}

// A thousand marks a second must not cost a thousand documents per stream:
// the events come together, at most one per interval, and the last one is
// what the API answers, within the second.
TEST(MusterEvents, TogetherButEveryChangeWithinASecond) {
  TestDatabase db;
  Musters::Options options = MusterHarness::quick();
  // Set here because the bound on the number of events below is worked out from this interval of a
  // quarter of a second.
  options.eventEvery = std::chrono::milliseconds(250);
  MusterHarness board(db.settings(), "", options);
  std::vector<RoomPerson> room;
  for (int i = 0; i < 50; ++i) room.push_back({i, "p" + std::to_string(i), {}});
  board.setRoom(room, "2026-12-15T09:00:00.000Z");
  const Answer start = board.post("/api/musters", R"({"kind":"drill"})");
  const std::string m = "/api/musters/" + start.json()["id"].dump();
  const auto began = std::chrono::steady_clock::now();
  // Ends up holding the answer to the hundredth mark, whose document the last event must equal.
  Answer last;
  // Two passes over the 50 people: marks 0 to 49 set persons 1 to 50 to help, and marks 50 to 99
  // set the same people to safe. So every mark changes the document and could cause an event.
  for (int i = 0; i < 100; ++i)
    last = board.post(m + "/marks", "{\"person\":" + std::to_string(i % 50 + 1) +
                                        ",\"status\":\"" +
                                        (i < 50 ? "help" : "safe") + "\"}");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(board.runUntil(
      [&] {
        // The whole document is compared, so an event sent before the last mark does not end the
        // wait.
        return !board.events.empty() &&
               board.events.back().document == last.json();
      },
      1.0))
      << "the last change was not announced within a second";
  // Measured from the last answer. If the event came before that moment the difference is
  // negative, which passes as well.
  EXPECT_LE(board.events.back().at - answered, std::chrono::seconds(1));
  // At most one event per interval, and one more at the start.
  const double seconds =
      std::chrono::duration<double>(board.events.back().at - began).count();
  // With 1.1 seconds between the start and the last event, the bound is 2 + 4 + 1 = 7 events, far
  // below the hundred marks.
  EXPECT_LE(board.events.size(), 2 + size_t(seconds / 0.25) + 1)
      << board.events.size() << " events in " << seconds << " s";
  // Each event is tagged with the number of its muster.
  for (const auto& event : board.events)
    EXPECT_EQ(event.tag, start.json()["id"].get<long long>());
  // Nothing more comes when nothing changes.
  const size_t count = board.events.size();
  // Longer than two intervals of 0.25 seconds, so an event still held back, or one repeated by a
  // timer, would show up in the count.
  board.runFor(0.6);
  EXPECT_EQ(board.events.size(), count);
}

}  // namespace
