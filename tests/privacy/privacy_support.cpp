/*
 * Builds the database state the privacy tests start from and reads it back for comparison. The
 * accounts and a dated series of entries and exits go in first, the latter through runAt, which
 * shifts the session clock. instantsAgo fixes moments as text, so headCounts can be asked about
 * the same ones before and after an erasure. everyRow and foundIn together search the whole
 * database for personal data.
 */
#include "privacy_support.h"

#include <gtest/gtest.h>

void registerPeople(TestDatabase& db) {
  for (const Person& p : {kAna, kBruno})
    db.exec("INSERT INTO usuario (id, nome, email, CPF, celular) VALUES (" +
            std::to_string(p.id) + ", '" + p.name + "', '" + p.email + "', '" +
            p.cpf + "', '" + p.mobile + "')");
}

// NOW() follows a timestamp set earlier in the session, so the first reset makes the offset count
// from the real clock. The shifted value then stays fixed, and all statements in `sql` share one
// instant.
void runAt(TestDatabase& db, double secondsAgo, const std::string& sql) {
  db.exec("SET timestamp = DEFAULT; SET timestamp = UNIX_TIMESTAMP(NOW(6)) - " +
          std::to_string(secondsAgo) + "; " + sql +
          "; SET timestamp = DEFAULT");
}

namespace {
// `hour` is stored as given, independent of the instant runAt sets.
std::string entry(const Person& p, int hour) {
  return "INSERT INTO sala (usuario, id, hora_entrada) VALUES ('" + p.name +
         "', " + std::to_string(p.id) + ", " + std::to_string(hour) + ")";
}
std::string leaving(const Person& p, int hour) {
  return "DELETE FROM sala WHERE id = " + std::to_string(p.id) +
         "; INSERT INTO sala_saida (usuario, id, horario_saida) VALUES ('" +
         p.name + "', " + std::to_string(p.id) + ", " + std::to_string(hour) +
         ")";
}
}  // namespace

void roomStory(TestDatabase& db) {
  runAt(db, 30 * kDay, entry(kAna, 8));
  runAt(db, 29 * kDay, leaving(kAna, 17));
  runAt(db, 20 * kDay, entry(kBruno, 9));
  runAt(db, 15 * kDay, entry(kAna, 10));
  runAt(db, 12 * kDay, leaving(kAna, 18));
  runAt(db, 11 * kDay, entry(kAna, 7));
  runAt(db, 5 * kDay, leaving(kBruno, 16));
  runAt(db, 3 * kDay, leaving(kAna, 12));
  runAt(db, 2 * kDay, entry(kBruno, 8));
  runAt(db, 1 * kDay, entry(kAna, 9));
  runAt(db, 0.5 * kDay, leaving(kAna, 15));
}

std::vector<std::string> instantsAgo(TestDatabase& db,
                                     const std::vector<double>& secondsAgo) {
  std::vector<std::string> instants;
  for (double ago : secondsAgo)
    instants.push_back(*db.rows("SELECT UTC_TIMESTAMP(6) - INTERVAL " +
                                std::to_string(ago) + " SECOND")[0][0]);
  return instants;
}

std::vector<long long> headCounts(TestDatabase& db,
                                  const std::vector<std::string>& instants) {
  std::vector<long long> counts;
  // An entry counts until a removal with the same registro is dated at or before the instant. In
  // roomStory, 13 days ago has Bruno's first and Ana's second entry open, giving 2; at 11.5 days
  // Ana's is removed, giving 1.
  for (const std::string& t : instants)
    counts.push_back(std::stoll(*db.rows(
        "SELECT COUNT(*) FROM sala_historico e WHERE e.tipo = 'entrada' AND "
        "e.em_utc <= '" +
        t +
        "' AND NOT EXISTS (SELECT 1 FROM sala_historico "
        "r WHERE r.registro = e.registro AND r.tipo = 'remocao' AND r.em_utc "
        "<= '" +
        t + "')")[0][0]));
  return counts;
}

// The tab after each field keeps neighbouring values from joining into a false match.
std::string everyRow(TestDatabase& db) {
  std::string text;
  for (const Row& table : db.rows("SHOW TABLES"))
    for (const Row& row : db.rows("SELECT * FROM `" + *table[0] + "`"))
      for (const auto& field : row) text += field.value_or("NULL") + "\t";
  return text;
}

std::vector<std::string> foundIn(const std::string& text,
                                 const std::vector<std::string>& data) {
  std::vector<std::string> found;
  for (const std::string& piece : data)
    if (text.find(piece) != std::string::npos) found.push_back(piece);
  return found;
}

ConsoleRun runPrivacy(const std::vector<std::string>& args, const Env& env) {
  Env all = {{"INTERCOM_DB_OPTION_FILE", kNoOptionFiles},
             {"INTERCOM_LOG_FILE", kNoFailureLog},
             {"INTERCOM_PRIVACY_CONFIG", "/dev/null"}};
  // Applied last, so a caller's value replaces the default of the same name.
  for (const auto& [name, value] : env) all[name] = value;
  return runProgram(INTERCOM_PRIVACY_BINARY, "", all, kConsoleWait, args);
}

void addPrivacyPaths(TestDatabase& db) {
  db.exec(readFile(INTERCOM_PRIVACY_MIGRATION));
}
