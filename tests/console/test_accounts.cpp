// Account maintenance: selections 4 to 8 end to end through the real program
// against the real server, the screen byte for byte and the table read back;
// and the prepared-statement runner in process, on both of its paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layouts.h"
#include "screens.h"
#include "in_process.h"
#include "store/statements.h"
#include "support.h"

using intercom::console::changeCelular;
using intercom::console::changeCPF;
using intercom::console::changeEmail;
using intercom::console::changeName;
using intercom::console::createAccount;
using intercom::console::Execution;
using intercom::console::runPrepared;
using intercom::console::useConnectionSettings;
using intercom::core::Connection;
using intercom::core::ConnectionSettings;
using intercom::core::Handle;
using intercom::core::openConnection;

namespace {

using namespace screen;

// Cases declared with TEST_P on this suite pass GetParam() to TestDatabase and so run against the
// layout they are given. Cases written with plain TEST take the default database.
class AccountsOnEveryLayout : public OnEveryLayout {};
ON_EVERY_LAYOUT(AccountsOnEveryLayout);

// What one selection writes around its operation. An update names the column
// it changes and that column's position in the rows of kSelectUsers.
struct Selection {
  std::string key;
  std::string prompts;
  std::string notice;
  std::string success;
  std::string failure;
  // Null for the creation. Failures tests this to decide whether the input needs one text or four,
  // and the update loops use the name as a label, so an update must have it set.
  const char* column;
  // Index into a row of kSelectUsers, where id is 0. The third update changes celular, which is
  // column 4 there, and the fourth changes CPF, column 3, so this cannot be derived from the
  // selection's order.
  size_t position;
};

const Selection kCreate{"4",           kCreatePrompts, kNoticeC, kCreated,
                        kCreateFailed, nullptr,        0};

// Joins the id prompt and the text prompt, because a run that gets both answers shows them one
// after the other. BadIdCallsNoOperation later cuts the joined text apart again.
Selection updateSelection(const Update& update, size_t position) {
  return {std::string(1, update.selection),
          update.idPrompt + update.textPrompt,
          kNoticeA,
          update.success,
          update.failure,
          update.column,
          position};
}

// In the order of the selections: nome, email, celular, CPF.
const Selection kUpdateSelections[] = {
    updateSelection(kUpdates[0], 1), updateSelection(kUpdates[1], 2),
    updateSelection(kUpdates[2], 4), updateSelection(kUpdates[3], 3)};

// Sorting by all five columns keeps the result predictable even when several rows share an id, as
// they do once a test has dropped the primary key.
const std::string kSelectUsers =
    "SELECT id, nome, email, CPF, celular FROM usuario "
    "ORDER BY id, nome, email, CPF, celular";
// These two rows must stay equal to what kSeed inserts. Tests compare the whole table with them,
// or copy one and change a single field.
const Row kAna{"1", "ana", "ana@x.br", "111", "222"};
const Row kBia{"2", "bia", "bia@x.br", "333", "444"};
// No column list is given, so the values follow the table's own order: CPF comes before celular,
// and '111' is ana's CPF.
const std::string kSeed =
    "INSERT INTO usuario VALUES (1, 'ana', 'ana@x.br', '111', '222'), "
    "(2, 'bia', 'bia@x.br', '333', '444')";

// The four texts the creation reads: `text` in the field of `column`, plain
// words in the others.
std::string createWords(const char* column, const std::string& text) {
  std::string words;
  // The order is that of the creation's prompts. For column "email" and text "ab" the result is "
  // v_nome ab v_CPF v_celular". With a null column the text is ignored and all four fields get
  // their plain word.
  for (const char* field : {"nome", "email", "CPF", "celular"})
    words += " " + (column && std::string(column) == field
                        ? text
                        : std::string("v_") + field);
  return words;
}

TEST_P(AccountsOnEveryLayout, CreateStoresTheRowAndConfirms) {
  // The first number typed is the selection and the second the id. The leading zero, dots and
  // dashes in the last two fields must come back unchanged, which a numeric column or conversion
  // would not allow.
  TestDatabase db(GetParam());
  expectRun("create", "4\n7\nana\nana@x.br\n123.456.789-09\n011-9999",
            envFor(db), {kCreate.prompts + kCreate.notice + kCreate.success});
  EXPECT_EQ(db.rows(kSelectUsers),
            (Rows{{"7", "ana", "ana@x.br", "123.456.789-09", "011-9999"}}));
}

// Id 1 is already taken by the seed, so the primary key rejects the insert. The notice is still
// expected, since the connection was made and it was the statement that failed.
TEST(CreateAccount, DuplicateIdIsRefusedWithoutConfirmation) {
  TestDatabase db;
  db.exec(kSeed);
  expectRun("duplicate id", "4 1 other o@x 9 9", envFor(db),
            {kCreate.prompts + kCreate.notice + kCreate.failure});
  EXPECT_EQ(db.rows(kSelectUsers), (Rows{kAna, kBia}));
}

TEST_P(AccountsOnEveryLayout, UpdatesChangeOnlyTheirColumnOfThatId) {
  for (const Selection& update : kUpdateSelections) {
    // A new database for each update keeps the earlier "novo" values out of the comparison. With a
    // shared one, the second pass would find two changed columns.
    TestDatabase db(GetParam());
    db.exec(kSeed);
    expectRun(update.column, update.key + " 1 novo", envFor(db),
              {update.prompts + update.notice + update.success});
    Row changed = kAna;
    changed[update.position] = "novo";
    EXPECT_EQ(db.rows(kSelectUsers), (Rows{changed, kBia})) << update.column;
  }
}

// An update that matches no row still prints the success line, so the message reports that the
// statement ran and not that a row changed. One database serves all four runs because none may
// alter it.
TEST_P(AccountsOnEveryLayout, UpdateOfAnUnknownIdSucceedsAndChangesNothing) {
  TestDatabase db(GetParam());
  db.exec(kSeed);
  for (const Selection& update : kUpdateSelections)
    expectRun(update.column, update.key + " 99 novo", envFor(db),
              {update.prompts + update.notice + update.success});
  EXPECT_EQ(db.rows(kSelectUsers), (Rows{kAna, kBia}));
}

TEST(Updates, EveryRowCarryingTheIdChanges) {
  TestDatabase db;
  // The primary key would refuse the repeated id 7, both in the insert below and in the creation
  // that follows.
  db.exec("ALTER TABLE usuario DROP PRIMARY KEY");
  db.exec(
      "INSERT INTO usuario VALUES (7, 'a', 'a', 'a', 'a'), "
      "(7, 'b', 'b', 'b', 'b'), (8, 'c', 'c', 'c', 'c')");
  // Without the key a second row with an existing id is accepted.
  expectRun("create", "4 7 d d d d", envFor(db),
            {kCreate.prompts + kCreate.notice + kCreate.success});
  // These runs share one database on purpose. After the four updates all three rows with id 7, the
  // one just created included, hold "z" in each text column, while row 8 is untouched.
  for (const Selection& update : kUpdateSelections)
    expectRun(update.column, update.key + " 7 z", envFor(db),
              {update.prompts + update.notice + update.success});
  EXPECT_EQ(db.rows(kSelectUsers), (Rows{{"7", "z", "z", "z", "z"},
                                         {"7", "z", "z", "z", "z"},
                                         {"7", "z", "z", "z", "z"},
                                         {"8", "c", "c", "c", "c"}}));
}

// Every selection's failure line, with and without a notice before it.
TEST_P(AccountsOnEveryLayout, Failures) {
  std::vector<Selection> selections{kCreate};
  selections.insert(selections.end(), std::begin(kUpdateSelections),
                    std::end(kUpdateSelections));
  for (const Selection& s : selections) {
    // An update takes an id and one text, as in "5 1 novo", while the creation takes an id and
    // four, as in "4 1 v_nome v_email v_CPF v_celular". Too few words would end the input in the
    // middle of the dialogue.
    const std::string input =
        s.key + " 1" + (s.column ? " novo" : createWords(nullptr, ""));
    // The notice is missing here because it is printed only once a connection exists. An operator
    // who sees the failure line alone never reached the database.
    expectRun(s.key + " unreachable", input, unreachableEnv(),
              {s.prompts + s.failure});

    TestDatabase db(GetParam());
    // The database itself remains, so the connection succeeds and the notice appears before the
    // statement fails on the missing table.
    db.exec("DROP TABLE usuario");
    expectRun(s.key + " table missing", input, envFor(db),
              {s.prompts + s.notice + s.failure});
  }
}

// Texts that would change a statement spliced together from them, and bytes
// above 127. None holds whitespace: each is read as one word.
const std::vector<std::string> kTrickyTexts = {
    "o'neil",
    "\"aspas\"",
    "back\\slash",
    "\\",
    "\\'",
    "a;b;",
    "--",
    "x');DROP/**/TABLE/**/usuario;--",
    "'';--",
    "?",
    "NULL",
    "%_",
    "jo\xc3\xa3o",
    "\xe2\x82\xac\xc3\xa7",
    "\xf0\x9f\x98\x80",
    "0012.345-67",
    std::string("a\0b", 3),
    "\x01\x7f",
};

TEST(AccountTexts, StoredExactlyAsTyped) {
  TestDatabase db;
  for (size_t i = 0; i < kTrickyTexts.size(); ++i) {
    const std::string& t = kTrickyTexts[i];
    // Created rows get ids from 1 up and updated rows from 1000 up. The two ranges stay apart as
    // long as the list holds fewer than 1000 texts.
    const std::string id = std::to_string(i + 1);
    expectRun("create " + id, "4 " + id + " " + t + " " + t + " " + t + " " + t,
              envFor(db), {kCreate.prompts + kCreate.notice + kCreate.success});

    const std::string changed = std::to_string(1000 + i);
    // A plain row for the updates to overwrite. All four of its texts differ from the tricky one,
    // so an update that did nothing would show in the comparison below.
    db.exec("INSERT INTO usuario VALUES (" + changed + ", 'n', 'e', 'c', 'p')");
    std::string input;
    std::vector<std::string> passes;
    for (const Selection& update : kUpdateSelections) {
      // All four updates go into one run, one per line, such as "5 1000 o'neil". The expected
      // passes are collected in the same loop so that the two orders cannot drift apart.
      input += update.key + " " + changed + " " + t + "\n";
      passes.push_back(update.prompts + update.notice + update.success);
    }
    expectRun("update " + changed, input, envFor(db), passes);

    // Each round adds one created and one updated row, so the count after text i is 2 * (i + 1). A
    // text that took effect as SQL and removed or added rows would upset it.
    EXPECT_EQ(db.rows(kSelectUsers).size(), 2 * (i + 1));
    EXPECT_EQ(db.rows("SELECT id, nome, email, CPF, celular FROM usuario "
                      "WHERE id IN (" +
                      id + ", " + changed + ") ORDER BY id"),
              (Rows{{id, t, t, t, t}, {changed, t, t, t, t}}))
        << "text " << i;
  }
}

// A text the column cannot hold is refused whole: the failure line, and
// nothing stored, neither cut nor with bytes replaced.
TEST(AccountTexts, RefusedNeverCut) {
  TestDatabase db;
  const std::string ae = "\xc3\xa3";  // one character, two bytes
  // std::string's own fill constructor repeats a single char, which cannot build a run of two-byte
  // characters.
  auto repeat = [](const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  for (const Selection& update : kUpdateSelections) {
    // The limit is read from the schema so that the cases follow the column if its width changes.
    // It counts characters and not bytes: the longest accepted text below takes 2 * max bytes.
    Rows width = db.rows(
        "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = '" +
        db.name() + "' AND TABLE_NAME = 'usuario' AND COLUMN_NAME = '" +
        update.column + "'");
    // Must stop the test on failure, because the next statement reads the first row without
    // looking whether there is one.
    ASSERT_EQ(width.size(), 1u);
    const size_t max = std::stoul(*width[0][0]);

    const std::vector<std::pair<const char*, std::string>> refused = {
        {"lone byte above 127", "ok\xff"},
        {"sequence cut short", "ab\xc3"},
        {"overlong encoding", "\xc0\xaf"},
        {"one character too many", std::string(max + 1, 'x')},
        {"one two-byte character too many", repeat(ae, max + 1)},
    };
    for (const auto& [what, text] : refused) {
      const std::string label = std::string(update.column) + ": " + what;
      // Clears the rows seeded by the previous round. Otherwise the table could not be empty after
      // the refused creation, and seeding ids 1 and 2 again would hit the primary key.
      db.exec("DELETE FROM usuario");
      // The other three fields hold short plain words, so a refusal can be put down to the column
      // under test.
      expectRun("create " + label, "4 5" + createWords(update.column, text),
                envFor(db),
                {kCreate.prompts + kCreate.notice + kCreate.failure});
      EXPECT_EQ(db.rows(kSelectUsers), Rows{}) << label;

      db.exec(kSeed);
      expectRun("update " + label, update.key + " 1 " + text, envFor(db),
                {update.prompts + update.notice + update.failure});
      EXPECT_EQ(db.rows(kSelectUsers), (Rows{kAna, kBia})) << label;
    }

    // The longest text the column holds goes in whole.
    const std::string longest = repeat(ae, max);
    // Works on the rows seeded in the last round of the loop above, which the refused update must
    // have left intact.
    expectRun(std::string("longest ") + update.column,
              update.key + " 1 " + longest, envFor(db),
              {update.prompts + update.notice + update.success});
    Row changed = kAna;
    changed[update.position] = longest;
    EXPECT_EQ(db.rows(kSelectUsers), (Rows{changed, kBia})) << update.column;
  }
}

// Sets the server's global sql_mode for the sessions opened meanwhile, and
// puts the old one back.
class GlobalSqlMode {
 public:
  // The old mode has to be read before it is overwritten. The setting belongs to the whole server,
  // so while this object lives, new sessions of other programs start with it too.
  explicit GlobalSqlMode(const std::string& mode) : admin_(adminConnection()) {
    Rows old = select(admin_.get(), "SELECT @@GLOBAL.sql_mode");
    // No row and a NULL value both count as an empty mode, which keeps the destructor's statement
    // well formed.
    old_ = old.empty() || !old[0][0] ? "" : *old[0][0];
    execute(admin_.get(), "SET GLOBAL sql_mode = '" + mode + "'");
  }
  // Runs on leaving the test's scope, also when a failed ASSERT returns early. The members are
  // destroyed after this body, so the connection is still open here.
  ~GlobalSqlMode() {
    execute(admin_.get(), "SET GLOBAL sql_mode = '" + old_ + "'");
  }

 private:
  Handle admin_;
  std::string old_;
};

TEST(AccountTexts, RefusedAlsoWhenTheServerIsNotStrict) {
  TestDatabase db;
  db.exec(kSeed);
  GlobalSqlMode lenient("");
  // A session of the server's own would now cut the text and pass.
  Handle probe = adminConnection(db.name());
  // Shows that new sessions really start out lenient. Without this, the refusals below could
  // simply come from a strict server.
  EXPECT_EQ(select(probe.get(), "SELECT @@SESSION.sql_mode"), (Rows{{""}}));

  const Selection& name = kUpdateSelections[0];
  for (const std::string& text :
       {std::string(256, 'x'), std::string("ok\xff")}) {
    expectRun("lenient server", name.key + " 1 " + text, envFor(db),
              {name.prompts + name.notice + name.failure});
    EXPECT_EQ(db.rows(kSelectUsers), (Rows{kAna, kBia}));
  }
}

// Each way of running a statement brings strict mode along, on a connection
// that has not asked for it.
TEST(PreparedStatements, BothPathsAreStrictOnALenientServer) {
  TestDatabase db;
  GlobalSqlMode lenient("");
  const std::string sql =
      "INSERT INTO sala (usuario, id, hora_entrada) VALUES (?, 1, 1)";
  for (Execution how : {Execution::automatic, Execution::prepareThenExecute}) {
    // A new connection for each path. If they shared one, strict mode set by the first path would
    // still be in force and hide a second path that never asks for it.
    Connection connection = openConnection(db.settings());
    ASSERT_TRUE(connection.connected);
    MYSQL* handle = connection.handle.get();
    for (const std::string& text :
         {std::string(256, 'x'), std::string("ok\xff")})
      EXPECT_FALSE(runPrepared(handle, sql, {text}, how)) << text.size();
    // The same statement passes with a short text, so the refusals above come from the texts and
    // not from the SQL.
    EXPECT_TRUE(runPrepared(handle, sql, {"fits"}, how));
  }
  EXPECT_EQ(db.rows("SELECT usuario FROM sala"), (Rows{{"fits"}, {"fits"}}));
}

// A word read cannot deliver an empty text; an in-process call can.
TEST_P(AccountsOnEveryLayout, EmptyTextIsStoredEmptyNotNull) {
  TestDatabase db(GetParam());
  // Calls made inside the test process take their database from this shared setting. The test puts
  // the default settings back at the end so that later tests do not inherit a database that
  // belongs to this one.
  useConnectionSettings(db.settings());
  {
    CaptureStdout capture;
    EXPECT_TRUE(createAccount(5, "", "", "", ""));
    EXPECT_EQ(capture.finish(), kNoticeC + kCreateSucceeded);
  }
  db.exec("INSERT INTO usuario VALUES (6, 'n', 'e', 'c', 'p')");
  {
    CaptureStdout capture;
    // The calls follow the order of kUpdateSelections: nome, email, celular, CPF. The expected
    // output is built from that array, so changing one order means changing the other.
    changeName(6, "");
    changeEmail(6, "");
    changeCelular(6, "");
    changeCPF(6, "");
    std::string expected;
    for (const Selection& update : kUpdateSelections)
      expected += update.notice + update.success;
    EXPECT_EQ(capture.finish(), expected);
  }
  useConnectionSettings(ConnectionSettings{});
  EXPECT_EQ(db.rows(kSelectUsers),
            (Rows{{"5", "", "", "", ""}, {"6", "", "", "", ""}}));
}

TEST(CreateAccount, ReturnsWhetherTheRowWasAccepted) {
  TestDatabase db;
  useConnectionSettings(db.settings());
  {
    CaptureStdout capture;
    EXPECT_TRUE(createAccount(1, "a", "b", "c", "d"));
    // The second call repeats id 1 and must return false, because the primary key refuses the row.
    EXPECT_FALSE(createAccount(1, "a", "b", "c", "d"));
  }
  // A copy that differs in the database name alone, so the server is reachable but the connection
  // fails. The output is then the failure line without a notice.
  ConnectionSettings absent = db.settings();
  absent.mainDbName += "_absent";
  useConnectionSettings(absent);
  {
    CaptureStdout capture;
    EXPECT_FALSE(createAccount(2, "a", "b", "c", "d"));
    EXPECT_EQ(capture.finish(), kCreateFailed);
  }
  useConnectionSettings(ConnectionSettings{});
}

// How the reads split what the operator typed.
TEST(AccountDialogues, ReadingCases) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> passes;
    // The list is compared with the whole table in the order of kSelectUsers, so the seeded rows
    // are written out in their places; id -5 sorts before them.
    Rows users;  // besides kAna and kBia, which stay unless changed
  };
  const Selection& name = kUpdateSelections[0];
  const Selection& email = kUpdateSelections[1];
  const std::string created =
      kCreate.prompts + kCreate.notice + kCreate.success;
  const std::string renamed = name.prompts + name.notice + name.success;
  // A number read stops at the first character that does not fit: "1abc" gives id 1 and leaves
  // "abc" for the name. Words left over after a dialogue go back to the menu, which takes one
  // character at a time, so "maria" yields five invalid selections.
  const Case cases[] = {
      {"two-word name at 4: the second word is the e-mail",
       "4 3 ana maria 123 456",
       {created},
       {kAna, kBia, {"3", "ana", "maria", "123", "456"}}},
      {"two-word name at 5: the second word's letters are selections",
       "5 1 bia maria",
       {renamed, "m" + kInvalid, "a" + kInvalid, "r" + kInvalid, "i" + kInvalid,
        "a" + kInvalid},
       {{"1", "bia", "ana@x.br", "111", "222"}, kBia}},
      {"digits then letters as id at 5: the letters are the name",
       "5 1abc",
       {renamed},
       {{"1", "abc", "ana@x.br", "111", "222"}, kBia}},
      {"digits then letters as id at 4",
       "4 3abc e c p",
       {created},
       {kAna, kBia, {"3", "abc", "e", "c", "p"}}},
      {"negative id created, then changed",
       "4 -5 n e c p\n6 -5 neg@x",
       {created, email.prompts + email.notice + email.success},
       {{"-5", "n", "neg@x", "c", "p"}, kAna, kBia}},
      {"the extremes of the range",
       "4 -2147483648 a b c d\n4 2147483647 e f g h",
       {created, created},
       {{"-2147483648", "a", "b", "c", "d"},
        kAna,
        kBia,
        {"2147483647", "e", "f", "g", "h"}}},
  };
  for (const Case& c : cases) {
    TestDatabase db;
    db.exec(kSeed);
    expectRun(c.what, c.input, envFor(db), c.passes);
    EXPECT_EQ(db.rows(kSelectUsers), c.users) << c.what;
  }
}

// A bad number at the id prompt: the invalid-number line, the rest of the
// line dropped, no operation called.
TEST(AccountDialogues, BadIdCallsNoOperation) {
  TestDatabase db;
  db.exec(kSeed);
  std::vector<Selection> selections{kCreate};
  selections.insert(selections.end(), std::begin(kUpdateSelections),
                    std::end(kUpdateSelections));
  for (const Selection& s : selections) {
    // Keeps the text up to and including "ID \n", whose four characters explain the 4. The prompt
    // must contain it: npos + 4 wraps round to 3 and would leave a meaningless three-character
    // prefix.
    const std::string idPrompt =
        s.prompts.substr(0, s.prompts.find("ID \n") + 4);
    // No digits at all, one more than the largest 32-bit int, and a sign without a number.
    for (const char* bad : {"abc", "2147483648", "-"}) {
      // The words after the bad id must vanish with their line. If they stayed, "1" would be taken
      // as a selection and its listing would appear on the screen.
      expectRun(s.key + " id " + bad, s.key + " " + bad + " 1 x y z w",
                envFor(db), {idPrompt + kBadNumber});
    }
  }
  EXPECT_EQ(db.rows(kSelectUsers), (Rows{kAna, kBia}));
}

TEST(AccountDialogues, EndOfInputCallsNoOperation) {
  TestDatabase db;
  // The input ends after the name, so the e-mail prompt is the last thing shown. Status 1 sets
  // this apart from a normal exit, and the half-entered account must not be stored.
  ConsoleRun run = runConsole("4 7 ana", envFor(db));
  EXPECT_EQ(run.out, kMenu + "\n" + kCreateIdPrompt + kCreateNamePrompt +
                         kCreateEmailPrompt);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(db.rows(kSelectUsers), Rows{});
}

// Selection 1 shows what selections 4 to 8 wrote, in the same run.
TEST(AccountSelections, ListingShowsWhatTheyWrote) {
  TestDatabase db;
  std::vector<std::string> passes(
      2, kCreate.prompts + kCreate.notice + kCreate.success);
  for (const Selection& update : kUpdateSelections)
    passes.push_back(update.prompts + update.notice + update.success);
  // Columns appear as id, nome, email, CPF, celular. For id 2, selection 7 turned celular 444 into
  // 999 and selection 8 turned CPF 333 into 000, hence "000 999".
  passes.push_back(kNoticeA + kUsersHeader +
                   "1 ana2 a2@x 111 222\n"
                   "2 bia b@x 000 999\n");
  expectRun("listing",
            "4 1 ana a@x 111 222\n4 2 bia b@x 333 444\n"
            "5 1 ana2\n6 1 a2@x\n7 2 999\n8 2 000\n1",
            envFor(db), passes);
}

// runPrepared's two paths: one round trip, and prepare then execute. Both
// must deliver every text byte for byte, in the order bound, and refuse the
// same things.
TEST(PreparedStatements, BothPathsStoreTheSameBytes) {
  TestDatabase db;
  db.exec(
      "CREATE TABLE texts (path INT, n INT, t TEXT, label VARCHAR(8)) "
      "CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  // The first view has a null data pointer and the second a valid pointer to no characters. Both
  // must be stored as an empty text and not as NULL.
  std::vector<std::string_view> texts = {std::string_view(), ""};
  // The views point into the strings they were made from, so the loop variable has to be a
  // reference; a copy would leave them dangling. The views also carry lengths, which keeps the
  // text with an embedded NUL whole.
  for (const std::string& t : kTrickyTexts) texts.push_back(t);
  const std::string spaced = "two words\tand\na line";
  const std::string longest(65535, 'y');  // the most a TEXT column holds
  texts.push_back(spaced);
  texts.push_back(longest);

  const std::string tooLong(65536, 'y');
  struct Refused {
    const char* what;
    std::string sql;
    std::vector<std::string_view> texts;
  };
  // Rows for the texts table use path 9, a value the accepted inserts never use, so one count at
  // the end finds anything that slipped through.
  const Refused refused[] = {
      {"invalid UTF-8",
       "INSERT INTO texts VALUES (9, 0, ?, ?)",
       {"ok\xff", "l"}},
      {"too long", "INSERT INTO texts VALUES (9, 0, ?, ?)", {tooLong, "l"}},
      {"fewer texts than markers",
       "INSERT INTO texts VALUES (9, 0, ?, ?)",
       {"a"}},
      {"missing table", "INSERT INTO absent VALUES (?)", {"a"}},
  };

  const std::pair<Execution, const char*> paths[] = {
      {Execution::automatic, "automatic"},
      {Execution::prepareThenExecute, "prepareThenExecute"}};
  for (size_t p = 0; p < 2; ++p) {
    const auto [how, pathName] = paths[p];
    Connection connection = openConnection(db.settings());
    ASSERT_TRUE(connection.connected);
    MYSQL* handle = connection.handle.get();
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string label = "L" + std::to_string(i);
      // Path and n are written into the SQL as numbers, while the text and its label are bound.
      // The label differs for each text, so values bound in the wrong order or left over from an
      // earlier call would show up.
      EXPECT_TRUE(runPrepared(handle,
                              "INSERT INTO texts (path, n, t, label) VALUES (" +
                                  std::to_string(p) + ", " + std::to_string(i) +
                                  ", ?, ?)",
                              {texts[i], label}, how))
          << pathName << " text " << i;
    }
    for (const Refused& r : refused)
      EXPECT_FALSE(runPrepared(handle, r.sql, r.texts, how))
          << pathName << ": " << r.what;

    Rows expected;
    for (size_t i = 0; i < texts.size(); ++i)
      expected.push_back({std::string(texts[i]), "L" + std::to_string(i)});
    EXPECT_EQ(db.rows("SELECT t, label FROM texts WHERE path = " +
                      std::to_string(p) + " ORDER BY n"),
              expected)
        << pathName;
  }
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM texts WHERE path = 9"),
            (Rows{{"0"}}));
}

}  // namespace
