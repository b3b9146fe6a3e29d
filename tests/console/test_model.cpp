// Nothing lost: a long seeded run of random operations through one console
// process, checked against a model of the three tables that the test keeps.
// After every operation the database must hold exactly what the model holds:
// a success line means the change is there, a failure line means nothing
// changed. Listings must show exactly the model's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "screens.h"
#include "support.h"

namespace {

using namespace screen;

// The closing thresholds scale with this count: at 5000, more than 250 operations must fail and
// more than 2500 must be successes other than listings. The size checks on usuario and saida are
// fixed numbers, so a much shorter run could miss them.
const int kOperations = 5000;
// Rerun another sequence with INTERCOM_MODEL_SEED=<n>.
const unsigned kDefaultSeed = 20240917;

// ---------------------------------------------------------------------------
// Texts as the operator types them: one word, any bytes but whitespace.

struct Text {
  std::string bytes;
  // Grows by one for each add(). The broken bytes of a malformed text are not counted, so this
  // means nothing once valid is false.
  size_t chars = 0;   // characters, as the server counts them
  bool valid = true;  // well-formed UTF-8
};

enum class TextKind { plain, atLimit, overLong, malformed };

class Typist {
 public:
  // Keeps a reference, not a copy: the fixture seeds the generator after building the Typist, and
  // both draw from the one sequence, so a seed repeats the whole run. The generator must outlive
  // the Typist.
  explicit Typist(std::mt19937& random) : random_(random) {}

  // Gives 0 to n - 1. n must be positive, since the remainder by zero is undefined; callers that
  // pass a container's size check first that it is not empty.
  int below(int n) { return int(random_() % unsigned(n)); }
  bool chance(double p) {
    return std::uniform_real_distribution<double>(0, 1)(random_) < p;
  }

  // Only atLimit and overLong look at the limit. A plain text has 1 to 12 characters whatever the
  // limit is, so the steps ask fits() about the result instead of relying on the kind they asked
  // for.
  Text text(size_t limit, TextKind kind) {
    Text t;
    switch (kind) {
      case TextKind::plain:
        for (int n = 1 + below(12); n > 0; --n) add(t, piece());
        break;
      case TextKind::atLimit:
        // Multi-byte characters: the limit counts characters, not bytes.
        while (t.chars < limit)
          add(t, below(2) ? "\xc3\xa7" : "\xf0\x9f\x98\x80");
        break;
      case TextKind::overLong:
        // With a limit of 20 this gives 21 to 25 characters, so the shortest is just one too many.
        for (size_t n = limit + 1 + below(5); n > 0; --n) add(t, "x");
        break;
      // Some literals are split because a hex escape takes in every hex digit that follows, and
      // the letter a is one.
      case TextKind::malformed: {
        // Not UTF-8 at all. (Encoded surrogates would not do: the server
        // takes them, and stores them unchanged.)
        static const char* const broken[] = {"\xff",
                                             "\xc3"
                                             "a",
                                             "\xe2\x82"
                                             "a",
                                             "\x80",
                                             "\xc0\xaf",
                                             "\xf4\x90\x80\x80"};
        add(t, piece());
        // Added directly and not through add(), as these bytes are no character. The whole pieces
        // on both sides put the fault inside the text, and none of them can complete a broken
        // sequence.
        t.bytes += broken[below(6)];
        t.valid = false;
        add(t, piece());
        break;
      }
    }
    return t;
  }

  // Mostly plain; sometimes right at the limit.
  Text fitting(size_t limit) {
    return text(limit, chance(0.03) ? TextKind::atLimit : TextKind::plain);
  }
  Text refused(size_t limit) {
    return text(limit, below(2) ? TextKind::overLong : TextKind::malformed);
  }

 private:
  // One call counts as one character however many bytes it has, so callers must pass exactly one:
  // the four bytes of an emoji add 4 to the size and 1 to chars.
  static void add(Text& t, const std::string& piece) {
    t.bytes += piece;
    t.chars += 1;
  }

  std::string piece() {
    // Quotes, backslash, semicolon, comment marks and LIKE wildcards would show up a value that is
    // not passed on literally. Whitespace must stay out, because it would end the word and shift
    // the rest of the dialogue.
    static const std::string ascii =
        "abcdefghijklmnopqrstuvwxyzABCXYZ0123456789'\"\\;-%_(),.@#*/=<>`";
    static const char* const wide[] = {"\xc3\xa7", "\xc3\xa3", "\xc3\xa9",
                                       "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    int roll = below(100);
    if (roll < 80) return std::string(1, ascii[below(int(ascii.size()))]);
    if (roll < 96) return wide[below(5)];
    // Built with a length, because a NUL in a plain C string would end it and give an empty piece.
    return std::string(1, '\0');
  }

  std::mt19937& random_;
};

bool fits(const Text& t, size_t limit) { return t.valid && t.chars <= limit; }

// ---------------------------------------------------------------------------
// The model

struct Person {
  std::string nome, email, cpf, celular;
};
struct Visit {
  std::string usuario;
  // Neither id nor hour is a key: the same id may be in the room several times, which is why
  // visits are kept in vectors and not in a map.
  std::int32_t id, hour;
};

struct Model {
  std::map<std::int32_t, Person> usuario;
  std::vector<Visit> sala, saida;
};

// The queries have no ORDER BY, so the model's rows and the database's are both put through this
// before they are compared. Values compare as text: id 10 comes before id 9.
Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

Rows usuarioRows(const Model& m) {
  Rows rows;
  for (const auto& [id, p] : m.usuario)
    rows.push_back({std::to_string(id), p.nome, p.email, p.cpf, p.celular});
  return sorted(rows);
}

Rows visitRows(const std::vector<Visit>& visits) {
  Rows rows;
  for (const Visit& v : visits)
    rows.push_back({v.usuario, std::to_string(v.id), std::to_string(v.hour)});
  return sorted(rows);
}

// The lines a listing writes for `rows`, in sorted order.
std::vector<std::string> listingLines(const Rows& rows) {
  std::vector<std::string> lines;
  for (const Row& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? " " : "") + *row[i];
    lines.push_back(line);
  }
  // Sorted rows do not always give sorted lines. The name "a" sorts before "a" followed by NUL,
  // but once joined the first goes on with a space, which is greater than NUL, and the two change
  // places.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string visible(const std::string& bytes) {
  std::string text;
  // Read as unsigned char so that a byte above 127 is formatted as two digits, which with the
  // backslash, the x and the final NUL just fill hex[5].
  for (unsigned char c : bytes) {
    if (c == '\n') {
      text += "\\n";
    } else if (c >= 32 && c < 127) {
      text += char(c);
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    }
  }
  return text;
}

std::string visible(const Rows& rows) {
  std::string text;
  for (const Row& row : rows) {
    for (const auto& value : row)
      text += value ? visible(*value) + " | " : "NULL | ";
    text += "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// The run

class NothingLost : public ::testing::Test {
 protected:
  NothingLost() : typist_(random_) {
    const char* seed = std::getenv("INTERCOM_MODEL_SEED");
    // Text that does not start with a number gives seed 0, not the default.
    seed_ = seed ? unsigned(std::strtoul(seed, nullptr, 10)) : kDefaultSeed;
    // Must come before the first draw. The limits below are read from the schema, so a column made
    // wider or narrower moves the tested boundary with it.
    random_.seed(seed_);
    for (const Row& row :
         db_.rows("SELECT TABLE_NAME, COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH "
                  "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                  db_.name() + "' AND CHARACTER_MAXIMUM_LENGTH IS NOT NULL"))
      limits_[*row[0] + "." + *row[1]] = std::stoul(*row[2]);
  }

  size_t limit(const std::string& column) {
    // Keys are "table.column" with the schema's own capitals, as in usuario.CPF. A missing one
    // fails the test and gives 0.
    auto found = limits_.find(column);
    if (found == limits_.end()) {
      ADD_FAILURE() << "no text column " << column;
      return 0;
    }
    return found->second;
  }

  std::int32_t anyId() {
    static const std::int32_t edges[] = {INT32_MIN, INT32_MAX, 0, -1};
    if (typist_.chance(0.05)) return edges[typist_.below(4)];
    return std::uniform_int_distribution<std::int32_t>(-1000, 100000)(random_);
  }
  std::int32_t unknownId() {
    // Draws until the model lacks the id. This ends soon, as the usual range has 101001 values and
    // the run adds at most one user per operation.
    std::int32_t id;
    do id = anyId();
    while (model_.usuario.count(id));
    return id;
  }
  std::int32_t knownId() {
    // With no users yet this gives an id that does not exist, so callers check the model again and
    // do not take "known" at its word.
    if (model_.usuario.empty()) return unknownId();
    auto at = model_.usuario.begin();
    std::advance(at, typist_.below(int(model_.usuario.size())));
    return at->first;
  }
  std::int32_t hour() {
    if (typist_.chance(0.05)) return typist_.below(2) ? INT32_MIN : INT32_MAX;
    // below(201) is 0 to 200, so this gives -100 to 100. Hours are not limited to a day: the model
    // expects any 32-bit number to be stored.
    if (typist_.chance(0.1)) return typist_.below(201) - 100;
    return typist_.below(25);
  }

  // One operation: the bytes to type, the screen it must give (for a
  // listing, only what comes before the rows: the rows are compared apart,
  // in any order), and what it does to the model.
  struct Step {
    std::string input;
    // Without the newline before it and the menu after it, which screenMatches() adds.
    std::string screen;
    const Rows* listed = nullptr;  // the model rows a listing must show
    // Does nothing unless a step sets it, so an operation expected to fail leaves the model as it
    // was.
    std::function<void()> apply = [] {};
  };

  Step create() {
    Step s;
    // About a third of the ids are taken on purpose, to meet the duplicate key.
    std::int32_t id = typist_.chance(0.35) ? knownId() : unknownId();
    const char* columns[] = {"usuario.nome", "usuario.email", "usuario.CPF",
                             "usuario.celular"};
    // At most one of the four texts is made to be refused, so each column's own check gets to
    // decide the outcome; -1 spoils none.
    int refused = typist_.chance(0.12) ? typist_.below(4) : -1;
    Text texts[4];
    bool ok = !model_.usuario.count(id);
    for (int i = 0; i < 4; ++i) {
      size_t max = limit(columns[i]);
      texts[i] = i == refused ? typist_.refused(max) : typist_.fitting(max);
      ok = ok && fits(texts[i], max);
    }
    s.input = "4 " + std::to_string(id);
    for (const Text& t : texts) s.input += " " + t.bytes;
    s.input += "\n";
    s.screen = kCreatePrompts + kNoticeC + (ok ? kCreated : kCreateFailed);
    // The change runs after this method has returned, so it captures copies of the id and texts.
    if (ok)
      s.apply = [this, id, texts] {
        model_.usuario[id] = {texts[0].bytes, texts[1].bytes, texts[2].bytes,
                              texts[3].bytes};
      };
    return s;
  }

  Step update() {
    Step s;
    const int which = typist_.below(4);
    const Update& u = kUpdates[which];
    const bool known = typist_.chance(0.75);
    std::int32_t id = known ? knownId() : unknownId();
    size_t max = limit(std::string("usuario.") + u.column);
    Text t = typist_.chance(0.1) ? typist_.refused(max) : typist_.fitting(max);
    // The server converts the value only for the rows it changes: an
    // unknown id takes any text, and nothing changes.
    bool ok = !model_.usuario.count(id) || fits(t, max);
    s.input = std::string(1, u.selection) + " " + std::to_string(id) + " " +
              t.bytes + "\n";
    s.screen =
        u.idPrompt + u.textPrompt + kNoticeA + (ok ? u.success : u.failure);
    // An accepted update of an unknown id shows the success line but must not touch the model:
    // operator[] would add an empty user.
    if (ok && model_.usuario.count(id))
      s.apply = [this, which, id, text = t.bytes] {
        // The pointers below follow the order of kUpdates, not that of Person: index 2 is celular
        // and 3 is cpf.
        Person& p = model_.usuario[id];
        std::string* fields[] = {&p.nome, &p.email, &p.celular, &p.cpf};
        *fields[which] = text;
      };
    return s;
  }

  Step entry() {
    Step s;
    // The id need not belong to a user; only the name decides the outcome. The narrow range of -50
    // to 50 makes repeated ids likely.
    std::int32_t id =
        typist_.chance(0.5) ? knownId() : std::int32_t(typist_.below(101) - 50);
    std::int32_t h = hour();
    size_t max = limit("sala.usuario");
    Text name =
        typist_.chance(0.08) ? typist_.refused(max) : typist_.fitting(max);
    bool ok = fits(name, max);
    s.input = "9 " + std::to_string(id) + " " + name.bytes + " " +
              std::to_string(h) + "\n";
    s.screen = entryScreen(ok);
    if (ok)
      s.apply = [this, id, h, n = name.bytes] {
        model_.sala.push_back({n, id, h});
      };
    return s;
  }

  Step leave() {
    Step s;
    // The emptiness test must come first, as it keeps below() from being called with 0. The other
    // ids may match nobody in the room, and the exit is still recorded.
    std::int32_t id =
        !model_.sala.empty() && typist_.chance(0.7)
            ? model_.sala[typist_.below(int(model_.sala.size()))].id
            : std::int32_t(typist_.below(101) - 50);
    std::int32_t h = hour();
    size_t max = limit("sala_saida.usuario");
    Text name =
        typist_.chance(0.08) ? typist_.refused(max) : typist_.fitting(max);
    bool recorded = fits(name, max);
    s.input = "10 " + std::to_string(id) + " " + name.bytes + " " +
              std::to_string(h) + "\n";
    s.screen = exitScreen(recorded);
    // Both or neither: a refused exit record leaves the user in the room.
    if (recorded)
      s.apply = [this, id, h, n = name.bytes] {
        // Every visit with the id goes, not just one: with ids 7, 8, 7 in the room, leaving with 7
        // keeps only 8. The record takes the name typed now, whatever name the entry had.
        auto& sala = model_.sala;
        sala.erase(std::remove_if(sala.begin(), sala.end(),
                                  [id](const Visit& v) { return v.id == id; }),
                   sala.end());
        model_.saida.push_back({n, id, h});
      };
    return s;
  }

  Step listing() {
    Step s;
    switch (typist_.below(3)) {
      case 0:
        s.input = "1\n";
        s.screen = kNoticeA + kUsersHeader;
        expected_ = usuarioRows(model_);
        break;
      case 1:
        s.input = "2\n";
        s.screen = kNoticeA + kSalaHeader;
        expected_ = visitRows(model_.sala);
        break;
      default:
        s.input = "3\n";
        s.screen = kNoticeB + kSaidaHeader;
        expected_ = visitRows(model_.saida);
    }
    // Points at the fixture's member and not at a local, so that the rows outlive this call. The
    // next listing overwrites them.
    s.listed = &expected_;
    return s;
  }

  // A number the reads refuse: the dialogue ends and nothing is called.
  Step badNumber() {
    // 2147483648 is one more than a 32-bit signed integer holds.
    static const std::string numbers[] = {"x7", "abc", "99999999999", "-",
                                          "2147483648"};
    const std::string& bad = numbers[typist_.below(5)];
    Step s;
    // The words after the bad number must be dropped with its line. If they were left, the menu
    // would take their letters as selections and the screen would show more than one menu.
    switch (typist_.below(4)) {
      case 0: {
        const Update& u = kUpdates[typist_.below(4)];
        s.input = std::string(1, u.selection) + " " + bad + " texto\n";
        s.screen = u.idPrompt + kBadNumber;
        break;
      }
      case 1:
        s.input = "4 " + bad + " a b c d\n";
        s.screen = kCreateIdPrompt + kBadNumber;
        break;
      case 2:
        s.input = "9 1 ana " + bad + "\n";
        s.screen = kEntryPrompts + kBadNumber;
        break;
      default:
        s.input = "10 " + bad + " ana 3\n";
        s.screen = kExitIdPrompt + kBadNumber;
    }
    return s;
  }

  Step next() {
    // create, update, entry, item 10, listing, bad number
    std::discrete_distribution<int> kind({22, 28, 16, 12, 18, 4});
    // The weights add up to 100, so each is a percentage.
    switch (kind(random_)) {
      case 0:
        return create();
      case 1:
        return update();
      case 2:
        return entry();
      case 3:
        return leave();
      case 4:
        return listing();
      default:
        return badNumber();
    }
  }

  // The screen of one operation against the step's expectation.
  bool screenMatches(const Step& s, const std::string& screen) {
    const std::string head = "\n" + s.screen;
    if (!s.listed) {
      EXPECT_EQ(visible(screen), visible(head + kMenu));
      return screen == head + kMenu;
    }
    // The size test comes first: without it the subtraction could wrap around on a short screen,
    // or the header and the menu could share bytes.
    bool framed =
        screen.size() >= head.size() + kMenu.size() &&
        screen.compare(0, head.size(), head) == 0 &&
        screen.compare(screen.size() - kMenu.size(), kMenu.size(), kMenu) == 0;
    EXPECT_TRUE(framed) << visible(screen);
    if (!framed) return false;
    std::string body =
        screen.substr(head.size(), screen.size() - head.size() - kMenu.size());
    std::vector<std::string> lines;
    for (size_t at = 0; at < body.size();) {
      size_t newline = body.find('\n', at);
      // A last line without a newline is still taken. After "a\nb\n" the loop stops at the end, so
      // no empty line is added.
      if (newline == std::string::npos) newline = body.size();
      lines.push_back(body.substr(at, newline - at));
      at = newline + 1;
    }
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = listingLines(*s.listed);
    EXPECT_EQ(lines, expected) << "listed:\n" << visible(body);
    return lines == expected;
  }

  bool databaseMatches() {
    // All three tables are read after each operation, whichever it was, so a change to the wrong
    // table shows too. The columns must be in the order in which usuarioRows() and visitRows()
    // build their rows.
    struct {
      const char* table;
      const char* columns;
      Rows expected;
    } tables[] = {
        {"usuario", "id, nome, email, CPF, celular", usuarioRows(model_)},
        {"sala", "usuario, id, hora_entrada", visitRows(model_.sala)},
        {"sala_saida", "usuario, id, horario_saida", visitRows(model_.saida)},
    };
    bool same = true;
    for (const auto& t : tables) {
      Rows actual = sorted(
          db_.rows(std::string("SELECT ") + t.columns + " FROM " + t.table));
      if (actual != t.expected) {
        ADD_FAILURE() << t.table << " holds:\n"
                      << visible(actual) << "the model holds:\n"
                      << visible(t.expected);
        same = false;
      }
    }
    return same;
  }

  // Members are built in this order: the constructor's body queries db_, and typist_ is bound to
  // random_.
  TestDatabase db_;
  unsigned seed_ = kDefaultSeed;
  std::mt19937 random_;
  Typist typist_;
  std::map<std::string, size_t> limits_;
  Model model_;
  Rows expected_;
};

TEST_F(NothingLost, EveryOutcomeMatchesTheDatabase) {
  InteractiveConsole console(envFor(db_));
  ASSERT_EQ(console.readUntilMenu(), kMenu);
  int failures = 0, listings = 0;
  for (int i = 0; i < kOperations; ++i) {
    Step s = next();
    SCOPED_TRACE("seed " + std::to_string(seed_) + ", operation " +
                 std::to_string(i + 1) + ": " + visible(s.input));
    console.send(s.input);
    std::string screen = console.readUntilMenu(10);
    // Stops at the first mismatch, since from then on the model and the database may differ and
    // later failures would only repeat the first.
    if (!screenMatches(s, screen)) return;
    // The model changes only after the screen has matched and before the tables are compared, so a
    // success line with no change behind it fails in the next check.
    s.apply();
    if (!databaseMatches()) return;
    failures += screen.find("ruim") != std::string::npos ||
                screen.find("Fail") != std::string::npos ||
                screen.find("Falha") != std::string::npos ||
                screen.find("Entrada invalida") != std::string::npos;
    listings += s.listed != nullptr;
  }
  console.send("0\n");
  ConsoleRun run = console.finish();
  // The menus were already read in the loop, so only the newline after the last selection is left.
  EXPECT_EQ(run.out, "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The run must have met both outcomes often enough to mean something.
  EXPECT_GT(failures, kOperations / 20);
  EXPECT_GT(kOperations - failures - listings, kOperations / 2);
  EXPECT_GT(model_.usuario.size(), 100u);
  EXPECT_GT(model_.saida.size(), 100u);
}

}  // namespace
