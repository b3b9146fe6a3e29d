// The three listings against the real server: end to end through the menu,
// and in process for their result.
#include <gtest/gtest.h>

#include "screens.h"
#include "support.h"

namespace {

using namespace screen;

// Runs the console with `selections` against `db` and returns what the
// listings wrote, menus and the line ends after each selection removed.
std::string listed(TestDatabase& db, const std::string& selections,
                   int* status = nullptr) {
  ConsoleRun run = runConsole(selections, envFor(db));
  if (status) *status = run.status;
  EXPECT_EQ(run.err, "");
  std::string screen = run.out;
  const std::string separator = kMenu + "\n";
  std::string result;
  size_t at = 0;
  while (true) {
    // The text between two separators is kept whole, so anything printed before the first menu
    // would also show up in the result. After the last separator find gives npos, which as a count
    // makes substr take the rest of the screen, and only then does the loop end.
    size_t next = screen.find(separator, at);
    result += screen.substr(at, next == std::string::npos ? next : next - at);
    if (next == std::string::npos) break;
    at = next + separator.size();
  }
  return result;
}

TEST(Listings, EmptyTablesShowNoticeAndHeader) {
  TestDatabase db;
  // Starting at -1 means the 0 expected below can only come from the finished run. No selection 0
  // is sent, so running out of input must end the console normally too.
  int status = -1;
  EXPECT_EQ(listed(db, "123", &status), kNoticeA + kUsersHeader + kNoticeA +
                                            kSalaHeader + kNoticeB +
                                            kSaidaHeader);
  EXPECT_EQ(status, 0);
}

TEST(Listings, RowsAreWrittenAsStored) {
  TestDatabase db;
  // The values probe formatting: a negative id, UTF-8 bytes, an empty string and leading zeros.
  // The empty e-mail leaves two spaces in a row in the expected line, and -2 is expected before 1
  // although it is inserted second.
  db.exec(
      "INSERT INTO usuario VALUES (1, 'ana', 'ana@x.br', '123.456.789-09', "
      "'011 99999'), (-2, 'jo\xc3\xa3o', '', '007', '+55')");
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('ana', 1, 8), "
      "('ze maria', 7, -1)");
  db.exec(
      "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('ana', 1, "
      "25)");
  EXPECT_EQ(listed(db, "1"), kNoticeA + kUsersHeader +
                                 "-2 jo\xc3\xa3o  007 +55\n"
                                 "1 ana ana@x.br 123.456.789-09 011 99999\n");
  EXPECT_EQ(listed(db, "2"),
            kNoticeA + kSalaHeader + "ana 1 8\nze maria 7 -1\n");
  EXPECT_EQ(listed(db, "3"), kNoticeB + kSaidaHeader + "ana 1 25\n");
}

TEST(Listings, NullIsShownAndTheScreenGoesOn) {
  TestDatabase db;
  db.exec("INSERT INTO usuario VALUES (3, NULL, 'e', NULL, 'c')");
  db.exec(
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES (NULL, NULL, NULL)");
  // Selection 2 after the row with NULLs shows that such a row does not end the session.
  EXPECT_EQ(listed(db, "12"), kNoticeA + kUsersHeader + "3 NULL e NULL c\n" +
                                  kNoticeA + kSalaHeader + "NULL NULL NULL\n");
}

TEST(Listings, FewerColumnsThanExpected) {
  TestDatabase db;
  // The table is rebuilt with two columns. The header stays the full one, while the row ends after
  // its last real column with no trailing space.
  db.exec("DROP TABLE sala");
  db.exec("CREATE TABLE sala (usuario VARCHAR(255), id INT)");
  db.exec("INSERT INTO sala (usuario, id) VALUES ('ana', 1)");
  EXPECT_EQ(listed(db, "2"), kNoticeA + kSalaHeader + "ana 1\n");
}

TEST(Listings, MissingTableGivesNoticeThenFailureLine) {
  TestDatabase db;
  db.exec("DROP TABLE usuario, sala, sala_saida");
  // Selections 1 and 2 share the same failure text; only selection 3 has its own.
  EXPECT_EQ(listed(db, "123"), kNoticeA + kUsersFailed + kNoticeA +
                                   kUsersFailed + kNoticeB + kSaidaFailed);
}

// The result each listing gives back, for every situation of the family.
TEST(Listings, Results) {
  TestDatabase db;
  // Only sala_saida gets a row, so the result 1 is checked for two empty tables as well as a
  // filled one.
  db.exec(
      "INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('ana', 1, "
      "2)");
  struct {
    const char* name;
    int (*listing)();
  } listings[] = {{"listAllUsers", listAllUsers},
                  {"listUserInSala", listUserInSala},
                  {"listUserInSalaSaida", listUserInSalaSaida}};
  ConnectionSettings missing = db.settings();
  missing.mainDbName = db.name() + "_absent";

  for (const auto& l : listings) {
    // The settings stay in force for later calls in this process, so each half of the loop sets
    // its own before calling the listing.
    useConnectionSettings(db.settings());
    {
      CaptureStdout capture;
      EXPECT_EQ(l.listing(), 1) << l.name << " connected";
      // A substring search, because listUserInSalaSaida goes through here too and its screen opens
      // with kNoticeB; that text has to contain kNoticeA.
      EXPECT_NE(capture.finish().find(kNoticeA), std::string::npos);
    }
    useConnectionSettings(missing);
    {
      CaptureStdout capture;
      EXPECT_EQ(l.listing(), 0) << l.name << " without its database";
      EXPECT_EQ(capture.finish().find("Connection done"), std::string::npos)
          << l.name;
    }
  }
  // Puts default settings back, so that later tests in this process do not keep pointing at the
  // absent database.
  useConnectionSettings(ConnectionSettings{});
}

TEST(Listings, ServerUnreachable) {
  ConsoleRun run = runConsole("123", unreachableEnv());
  // Compares the whole screen, menus included. Unlike the missing table, no notice comes before
  // the failure lines, and the status is still 0.
  EXPECT_EQ(run.out, runScreen({kUsersFailed, kUsersFailed, kSaidaFailed}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
