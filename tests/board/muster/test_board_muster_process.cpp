// The musters through the real intercom-board: who may write and from
// where, bodies too big, the start line, the state folder's faults at start,
// the events on every stream, a board started again that finds the open
// muster, a board killed during an outage that comes back with every
// action it answered, and writes the database keeps refusing, told.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <boost/beast/zlib/inflate_stream.hpp>

#include "board_support.h"

using intercom::core::Handle;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A request on a fresh connection; `headers` end with "\r\n" each.
HttpResponse request(int port, const std::string& method,
                     const std::string& target, const std::string& body = "",
                     const std::string& headers = "") {
  // Content-Length is sent even for an empty body, as "Content-Length: 0", so a POST without one
  // is still framed. `headers` goes in just before it: an entry lacking its line end would run
  // into that field.
  HttpConnection connection(port);
  connection.send(method + " " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  return connection.receive();
}

HttpResponse post(int port, const std::string& target,
                  const std::string& body = "",
                  const std::string& headers = "") {
  return request(port, "POST", target, body, headers);
}

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead of
// throwing. The HTTP status is not looked at; tests that care about it use post() or httpGet().
Json getJson(int port, const std::string& target) {
  return Json::parse(httpGet(port, target).body, nullptr, false);
}

// Waits until `target`'s document satisfies `done`.
bool waitFor(int port, const std::string& target,
             const std::function<bool(const Json&)>& done,
             double seconds = 20) {
  // The cast cuts off fractions of a millisecond: 20 gives 20000, 0.0005 gives 0 and thus no
  // request. A request begun just before the deadline may end after it and still count.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  while (Clock::now() < deadline) {
    if (done(getJson(port, target))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(MusterProcess, WritesNeedAMarshalTheBoardsOwnOriginAndASmallBody) {
  TestDatabase db;
  TempFile users;
  addUserWithBoard(users.path(), "vera", "pw-viewer");
  addUserWithBoard(users.path(), "mara", "pw-marshal");
  // A marshal's line: the same, with its role after the hash.
  std::string text = readFile(users.path());
  // The role goes in before the newline that ends mara's line, which needs that line to be
  // newline-terminated; vera's stays without a role and so stands for the viewer. Both edits come
  // before the board starts with this file.
  const size_t mara = text.find("mara:");
  text.insert(text.find('\n', mara), ":marshal");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the board is given its path.
  std::ofstream(users.path(), std::ios::trunc) << text;

  BoardServer board(envFor(db), {"--users", users.path()});
  ASSERT_NE(board.port(), 0);
  const int port = board.port();
  const std::string viewer =
      "Authorization: " + basicAuth("vera", "pw-viewer") + "\r\n";
  const std::string marshal =
      "Authorization: " + basicAuth("mara", "pw-marshal") + "\r\n";
  // The origin carries the port the board really got, because the cases below expect the same host
  // with port + 1 to be refused.
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string start = R"({"kind":"drill"})";
  // The one accepted start comes last, so the checks after the loop can count on muster 1. Sizes:
  // `start` is 16 bytes, so the refused body is 16385 + 16 = 16401 bytes, past 16384; the other is
  // 16368 spaces plus "[]", 16370 bytes, within the limit, and fails for being an array with no
  // kind.
  struct Case {
    const char* what;
    std::string method, body, headers;
    int status;
  } cases[] = {
      {"no credentials", "POST", start, "", 401},
      {"a viewer", "POST", start, viewer, 403},
      {"a viewer from the page", "POST", start, viewer + own, 403},
      {"another site", "POST", start, marshal + "Origin: http://evil.example\r\n", 403},
      {"another port", "POST", start,
       marshal + "Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", 403},
      {"an opaque origin", "POST", start, marshal + "Origin: null\r\n", 403},
      {"a body past 16 KiB", "POST", std::string(16 * 1024 + 1, ' ') + start,
       marshal, 413},
      {"16 KiB that are not the JSON asked for", "POST",
       std::string(16 * 1024 - start.size(), ' ') + "[]", marshal, 400},
      {"neither GET nor POST", "PUT", "", marshal, 405},
      {"a marshal from the board's page", "POST", start, marshal + own, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse response =
        request(port, c.method, "/api/musters", c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << response.body;
    // A 401 has to carry the Basic challenge, without which a browser would not ask for a
    // password.
    if (c.status == 401) {
      EXPECT_NE(response.header("www-authenticate").find("Basic"),
                std::string::npos);
    }
  }
  // A script with the marshal's password, no Origin at all, writes too.
  EXPECT_EQ(post(port, "/api/musters/1/marks", "{}", marshal).status, 400);
  // The 400 above, rather than a 403, shows that the mark passed the checks on role and origin and
  // failed on its content. Closing takes an empty body.
  EXPECT_EQ(post(port, "/api/musters/1/close", "", marshal).status, 200);
  // Viewers read it.
  HttpResponse read = httpGet(port, "/api/musters/1", basicAuth("vera", "pw-viewer"));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Json::parse(read.body)["started_by"], "mara");
  // One start and one close were accepted, hence two rows; the nine refusals in the table and the
  // mark answered 400 must have left none.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM chamada_evento WHERE linha = 0"),
            (Rows{{"2"}}));
}

TEST(MusterProcess, TheStartLineSaysWhetherItKeepsAJournal) {
  TestDatabase db;
  {
    // The inner block ends this board before the second one starts on the same database.
    BoardServer board(envFor(db));
    EXPECT_NE(board.startLine().find("without a musters' journal (no "
                                     "--state-dir): a muster's write answers "
                                     "503 while the database is unreachable"),
              std::string::npos)
        << board.startLine();
  }
  TempDir state;
  BoardServer board(envFor(db), {"--state-dir", state.path()});
  EXPECT_NE(board.startLine().find("with the musters' journal in " + state.path()),
            std::string::npos)
      << board.startLine();
}

TEST(MusterProcess, AStateFolderItCannotKeepStopsTheStart) {
  TestDatabase db;
  TempDir state;
  TempFile plainFile("x");
  const std::string journal = state.path() + "/musters.journal";
  // One well-formed start record, used three ways below: after a broken line, as the whole
  // journal, and followed by a truncated copy of itself.
  const std::string line =
      R"({"a":"start","at":"2026-12-15T09:00:00.000Z","by":"ana","ip":"::1","k":"00112233445566778899aabbccddeeff","kind":"drill","m":1,"mk":"00112233445566778899aabbccddeeff","n":1,"note":null,"p":1,"roster":[],"roster_as_of":null})";
  struct Case {
    const char* what;
    std::string dir, journal;
  } cases[] = {
      {"a folder that is not there", state.path() + "/missing", ""},
      {"a file", plainFile.path(), ""},
      {"a journal line that is not one", state.path(), "{oops\n" + line + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The journal is rewritten for each case. The first two leave it empty, so the folder alone is
    // at fault; in the third the broken line has a good one after it, so it cannot pass for a last
    // line cut short, which the end of this test expects to be tolerated.
    std::ofstream(journal, std::ios::trunc) << c.journal;
    ConsoleRun run = runProgram(INTERCOM_BOARD_BINARY, "", envFor(db), 20,
                                {"--listen", "127.0.0.1:0", "--state-dir", c.dir});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // One newline in all of standard error means a single message, and the check after it wants
    // the program's name at its very start.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("intercom-board: ", 0), 0u) << run.err;
  }
  // Another board holds the folder.
  std::ofstream(journal, std::ios::trunc) << line << "\n";
  {
    // `first` lives to the end of this block and holds the folder while the second process tries
    // it. Leaving the block frees the folder for the last board of the test.
    BoardServer first(envFor(db), {"--state-dir", state.path()});
    ConsoleRun second = runProgram(INTERCOM_BOARD_BINARY, "", envFor(db), 20,
                                   {"--listen", "127.0.0.1:0", "--state-dir",
                                    state.path()});
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("another board"), std::string::npos) << second.err;
  }
  // A last line cut short is dropped, said, and the board serves.
  std::ofstream(journal, std::ios::trunc) << line << "\n" << line.substr(0, 30);
  BoardServer board(envFor(db), {"--state-dir", state.path()});
  ASSERT_NE(board.port(), 0);
  const std::string err = board.stderrText();
  EXPECT_NE(err.find("cut short"), std::string::npos) << err;
  // The whole line before the cut still counts: its muster, "m":1, is the current one.
  EXPECT_EQ(getJson(board.port(), "/api/musters/current")["id"], 1);
}

TEST(MusterProcess, EveryStreamSeesEachChangeWithinASecond) {
  TestDatabase db;
  // Ana has to be in the room before the muster starts, since the mark below is for person 1 of
  // its roster.
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  BoardServer board(envFor(db), {"--poll-interval", "0.2"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  const int port = board.port();
  ASSERT_EQ(post(port, "/api/musters", R"({"kind":"drill"})").status, 201);
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<HttpConnection>(port));
    streams.back()->send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // A stream opens with the open muster.
    std::string seen;
    // Waiting for the opening event also proves that each stream is connected before the first
    // change, so a missed event cannot be blamed on a late subscription.
    ASSERT_TRUE(streams.back()->waitFor("event: muster\ndata: {\"id\":1,", 5, seen));
  }
  // Each kind of change, each answered with the document the streams get.
  const struct {
    const char* path;
    const char* body;
    int status;
  } changes[] = {{"/marks", R"({"person":1,"status":"safe"})", 200},
                 {"/people", R"({"name":"Visita","status":"help"})", 201},
                 {"/close", "", 200}};
  // The close stays last, because the mark and the addition are made on an open muster.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.path);
    const HttpResponse changed =
        post(port, std::string("/api/musters/1") + change.path, change.body);
    // The clock starts once the answer is in, so the time the write itself takes is not counted.
    const auto answered = Clock::now();
    ASSERT_EQ(changed.status, change.status) << changed.body;
    // The answer's body is expected byte for byte as the event's data, up to the blank line that
    // ends the event.
    const std::string document =
        "event: muster\ndata: " + changed.body + "\n\n";
    for (auto& stream : streams) {
      std::string seen;
      EXPECT_TRUE(stream->waitFor(document, 1.0, seen)) << seen;
    }
    // The streams are read one after another, each with up to a second, which alone could add up
    // to three. This bound holds all three together to about one second.
    EXPECT_LE(Clock::now() - answered, std::chrono::milliseconds(1100));
  }
  // The room's own events are as they were.
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('bia', 8, 9)");
  std::string seen;
  EXPECT_TRUE(streams[0]->waitFor("data: {\"as_of\"", 5, seen));
}

// What a browser gets: it asks for gzip, and the stream it inflates holds
// the same events as a plain stream, the muster's included, as they come.
TEST(MusterProcess, AStreamAskedDeflatedInflatesToTheSameEvents) {
  namespace zlib = boost::beast::zlib;
  TestDatabase db;
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  BoardServer board(envFor(db), {"--poll-interval", "0.2"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  const int port = board.port();
  ASSERT_EQ(post(port, "/api/musters", R"({"kind":"drill"})").status, 201);
  HttpConnection plain(port), deflated(port);
  plain.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  deflated.send(
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, "
      "deflate, br\r\n\r\n");
  std::string head;
  // The head has to be read off first: what take() returns later is treated as starting at the
  // gzip header.
  ASSERT_TRUE(deflated.waitFor("\r\n\r\n", 5, head));
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
  std::string plainHead;
  ASSERT_TRUE(plain.waitFor("\r\n\r\n", 5, plainHead));
  EXPECT_EQ(plainHead.find("Content-Encoding"), std::string::npos);

  zlib::inflate_stream inflater;
  // 15 window bits mean 32 KiB, the largest window deflate has, so whatever window the sender
  // chose fits.
  inflater.reset(15);  // raw deflate after gzip's ten-byte header
  // These live outside the lambda because the response is one continuous deflate stream: each call
  // goes on where the last stopped. `compressed` keeps each byte received, `used` counts those
  // consumed, and `text` collects what they inflate to.
  std::string compressed, text;
  size_t used = 0;
  // Inflates what arrived until `needle` is in the text.
  const auto inflateUntil = [&](const std::string& needle) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (text.find(needle) == std::string::npos && Clock::now() < deadline) {
      compressed += deflated.take(0.1);
      // The header may arrive in pieces; nothing is inflated until all ten bytes are there.
      if (compressed.size() < 10) continue;
      if (used == 0) {
        // The two gzip magic bytes, then 8 for deflate. Skipping exactly ten bytes holds for a
        // header without optional fields such as a file name.
        EXPECT_EQ(compressed.substr(0, 3), std::string("\x1f\x8b\x08"));
        used = 10;
      }
      char out[1 << 16];
      zlib::z_params params;
      // Set anew each round, since appending to `compressed` may have moved its buffer.
      params.next_in = compressed.data() + used;
      params.avail_in = compressed.size() - used;
      // A full output buffer may mean more text is waiting, so the loop repeats until a pass
      // leaves room in it.
      do {
        params.next_out = out;
        params.avail_out = sizeof out;
        boost::system::error_code error;
        inflater.write(params, zlib::Flush::sync, error);
        text.append(out, sizeof out - params.avail_out);
        // need_buffers means no progress was possible, which is normal here: no new input, or a
        // previous pass that filled `out` exactly. Any other error ends the test's reading.
        if (error && error != zlib::error::need_buffers) {
          ADD_FAILURE() << error.message();
          return false;
        }
      } while (params.avail_out == 0);
      // Unread input is offered again next time. With 110 bytes received and 10 used, 100 are
      // offered; if 4 stay unread, `used` becomes 106.
      used = compressed.size() - params.avail_in;
    }
    return text.find(needle) != std::string::npos;
  };
  std::string plainText;
  // The first "alive" event marks the end of the opening ones. Both streams must have reached it,
  // or the cut in `opening` would find no end and compare whatever had arrived.
  ASSERT_TRUE(plain.waitFor("event: alive", 5, plainText));
  ASSERT_TRUE(inflateUntil("event: alive"));
  // The opening events, the open muster among them, byte for byte; only
  // the status's "now" may differ.
  const std::regex now("\"now\":\"[^\"]*\"");
  const auto opening = [&now](const std::string& all) {
    return std::regex_replace(all.substr(0, all.find("event: alive")), now, "");
  };
  EXPECT_EQ(opening(text), opening(plainText));
  // Equal openings could both lack the muster; this rules that out.
  EXPECT_NE(text.find("event: muster\ndata: {\"id\":1,"), std::string::npos);
  const HttpResponse marked =
      post(port, "/api/musters/1/marks", R"({"person":1,"status":"safe"})");
  ASSERT_EQ(marked.status, 200);
  EXPECT_TRUE(inflateUntil("event: muster\ndata: " + marked.body + "\n\n"));
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('bia', 8, 9)");
  EXPECT_TRUE(inflateUntil("\"name\":\"bia\""));
}

TEST(MusterProcess, RestartedWithTheDatabaseUpItFindsTheOpenMuster) {
  TestDatabase db;
  db.exec("INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8)");
  // Declared outside the block so that the document outlives the first board.
  Json before;
  {
    BoardServer board(envFor(db), {"--poll-interval", "0.2"});
    ASSERT_TRUE(board.waitForDatabase("ok"));
    ASSERT_EQ(post(board.port(), "/api/musters", R"({"kind":"real"})").status, 201);
    before = Json::parse(post(board.port(), "/api/musters/1/marks",
                              R"({"person":1,"status":"help"})")
                             .body);
  }
  BoardServer board(envFor(db));
  // Neither board has a state folder, so the database is the one source for this. There is no wait
  // before it: the first answer must already hold the open muster, equal in every field.
  EXPECT_EQ(getJson(board.port(), "/api/musters/current"), before);
  // The restored muster also blocks a new start, as it would have before the restart.
  EXPECT_EQ(post(board.port(), "/api/musters", R"({"kind":"real"})").status, 409);
}

// The database is away; a marshal starts, marks and adds; the board is
// killed and started again with the same folder, still without the
// database: everything answered is there. Then the database comes back and
// gets each action once.
TEST(MusterProcess, KilledDuringAnOutageItComesBackWithEveryAnsweredAction) {
  // A server of its own, because the test stops and restarts it.
  PrivateServer server;
  Handle admin = adminConnection(server.port(), "meubanco");
  execute(admin.get(),
          "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 7, 8), "
          "('bia', 8, 9)");
  TempDir state;
  const std::vector<std::string> args = {"--state-dir", state.path(),
                                         "--poll-interval", "0.2"};
  auto board = std::make_unique<BoardServer>(server.env(), args);
  ASSERT_TRUE(board->waitForDatabase("ok"));
  // Both people must have been read before the server stops: during the outage the start can take
  // its roster only from what the board already knows.
  ASSERT_TRUE(waitFor(board->port(), "/api/room",
                      [](const Json& room) { return room["in_room"].size() == 2; }));
  server.stop();
  ASSERT_TRUE(board->waitForDatabase("unreachable"));
  int port = board->port();
  const HttpResponse started = post(port, "/api/musters", R"({"kind":"real"})");
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(Json::parse(started.body)["people"].size(), 2u);
  ASSERT_EQ(post(port, "/api/musters/1/marks", R"({"person":1,"status":"safe"})").status, 200);
  ASSERT_EQ(post(port, "/api/musters/1/marks", R"({"person":2,"status":"help"})").status, 200);
  const HttpResponse last =
      post(port, "/api/musters/1/people", R"({"name":"Zé","status":"safe"})");
  ASSERT_EQ(last.status, 201);
  const Json answered = Json::parse(last.body);
  // Four actions wait: the start, two marks and one addition.
  EXPECT_EQ(answered["pending"], 4);

  // The kill must come before the next line, which builds the new board before the old object is
  // destroyed; an old one still running would hold the folder.
  board->kill();
  board = std::make_unique<BoardServer>(server.env(), args);
  ASSERT_NE(board->port(), 0);
  // The new process may listen on another port, so the old number is not reused.
  port = board->port();
  EXPECT_EQ(getJson(port, "/api/musters/current"), answered);

  server.start();
  ASSERT_TRUE(waitFor(port, "/api/musters/current",
                      [](const Json& muster) { return muster["pending"] == 0; }));
  // The first admin connection went down with the server.
  admin = adminConnection(server.port(), "meubanco");
  // Four actions make six rows, as the start also writes one for each person in the room, all
  // under passo 1. An action sent twice would show as an extra row.
  EXPECT_EQ(select(admin.get(), "SELECT passo, tipo, pessoa, nome, situacao "
                                "FROM chamada_evento ORDER BY evento"),
            (Rows{{"1", "inicio", std::nullopt, std::nullopt, std::nullopt},
                  {"1", "pessoa", "1", "ana", "unknown"},
                  {"1", "pessoa", "2", "bia", "unknown"},
                  {"2", "marca", "1", std::nullopt, "safe"},
                  {"3", "marca", "2", std::nullopt, "help"},
                  {"4", "adicao", "3", "Zé", "safe"}}));
}

// The board's account loses its INSERT on the musters while the board runs:
// the journal keeps the start, and past the bound (1 s here) /healthz, the
// metrics and standard error say the database refuses it; all is well again
// once the grant is back and the start is stored.
TEST(MusterProcess, AWriteTheDatabaseKeepsRefusingIsTold) {
  TestDatabase db;
  // The board gets an account of its own, so its grant can be revoked while `db` keeps the rights
  // to change grants and read the table.
  ScriptAccount account(db, true);
  Env env = account.env();
  env["INTERCOM_TEST_UNSTORED_SECONDS"] = "1";
  TempDir state;
  BoardServer board(env, {"--state-dir", state.path(), "--poll-interval", "0.2"});
  ASSERT_TRUE(board.waitForDatabase("ok"));
  const int port = board.port();
  // A gauge of /metrics; -1 when it is not there.
  const auto gauge = [port](const std::string& name) {
    const std::string body = httpGet(port, "/metrics").body;
    // The newline before and the space after make the match exact: neither a comment line about
    // the gauge nor a longer name that starts the same is taken. Those two characters are the + 2
    // below.
    const size_t at = body.find("\n" + name + " ");
    return at == std::string::npos
               ? -1.0
               : std::stod(body.substr(at + name.size() + 2));
  };
  const auto until = [](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
      ++n;
    return n;
  };
  const std::string stuck = "wait for the database, which has refused them";
  const std::string again = "stored in the database again";
  // A healthy baseline, so that the later changes can be put down to the revoked grant.
  EXPECT_EQ(httpGet(port, "/healthz").status, 200);
  EXPECT_EQ(gauge("intercom_board_muster_unstored_actions"), 0);
  EXPECT_EQ(gauge("intercom_board_muster_unstored_seconds"), 0);

  const std::string table = "`" + db.name() + "`.chamada_evento";
  const std::string grantee = "'" + *env.at("INTERCOM_DB_USER") + "'@'127.0.0.1'";
  // Revoked before the start, so that its insert is refused from the first try. The 201 that
  // follows therefore rests on the journal alone.
  db.exec("REVOKE INSERT ON " + table + " FROM " + grantee);
  ASSERT_EQ(post(port, "/api/musters", R"({"kind":"drill"})").status, 201);
  ASSERT_TRUE(until([&] { return httpGet(port, "/healthz").status == 503; }))
      << board.stderrText() << httpGet(port, "/metrics").body;
  const HttpResponse health = httpGet(port, "/healthz");
  // Matched as a prefix, because the number of seconds that follows varies from run to run.
  EXPECT_EQ(health.body.rfind("unavailable\nmusters: 1 writes refused by the "
                              "database for ", 0),
            0u)
      << health.body;
  EXPECT_EQ(gauge("intercom_board_muster_unstored_actions"), 1);
  EXPECT_GE(gauge("intercom_board_muster_unstored_seconds"), 1);
  // Polled, since the message may reach standard error a little after /healthz has changed.
  ASSERT_TRUE(until([&] { return count(board.stderrText(), stuck) == 1; }))
      << board.stderrText();
  EXPECT_EQ(getJson(port, "/api/musters/current")["pending"], 1);

  db.exec("GRANT INSERT ON " + table + " TO " + grantee);
  ASSERT_TRUE(until([&] { return httpGet(port, "/healthz").status == 200; }));
  EXPECT_EQ(httpGet(port, "/healthz").body, "ok\n");
  EXPECT_EQ(gauge("intercom_board_muster_unstored_actions"), 0);
  EXPECT_EQ(gauge("intercom_board_muster_unstored_seconds"), 0);
  EXPECT_EQ(getJson(port, "/api/musters/current")["pending"], 0);
  ASSERT_TRUE(until([&] { return count(board.stderrText(), again) == 1; }))
      << board.stderrText();
  // Once each, however many tries the refusal took.
  EXPECT_EQ(count(board.stderrText(), stuck), 1u) << board.stderrText();
  // Nobody is in the room, so the start makes a single row; the refused tries must have left no
  // others.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM chamada_evento"), (Rows{{"1"}}));
}

}  // namespace
