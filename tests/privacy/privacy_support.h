// What the privacy tests share: two people, a story of the room over the
// past weeks written as the console and the board would have written it,
// the head count at given instants, every byte of every table, and the real
// intercom-privacy run with an account made by the shipped script.
#pragma once

#include <string>
#include <vector>

#include "board_support.h"

struct Person {
  int id;
  std::string name, email, cpf, mobile;
  // What must be gone after an erasure: every one of these.
  std::vector<std::string> data() const { return {name, email, cpf, mobile}; }
};

inline const Person kAna{7, "Ana Lima", "ana.lima@example.org",
                         "123.456.789-09", "+55 11 98765-4321"};
inline const Person kBruno{8, "Bruno Souza", "bruno@example.org",
                           "987.654.321-00", "+55 21 91234-5678"};

// The two in usuario, as the console registers them.
void registerPeople(TestDatabase& db);

// `sql` run with the server's clock set `secondsAgo` back, as if the
// console had sent it then; the clock is put back afterwards.
void runAt(TestDatabase& db, double secondsAgo, const std::string& sql);
constexpr double kDay = 86400;

// Over the past 30 days: Ana in and out four times, with exits recorded,
// and out now; Bruno in and out, and in the room now.
void roomStory(TestDatabase& db);

// The server's UTC instants (database text) `secondsAgo` back from now.
std::vector<std::string> instantsAgo(TestDatabase& db,
                                     const std::vector<double>& secondsAgo);
// The head count of the history at each instant.
std::vector<long long> headCounts(TestDatabase& db,
                                  const std::vector<std::string>& instants);

// Every row of every table of the database, as text.
std::string everyRow(TestDatabase& db);

// The parts of `data` found in `text`.
std::vector<std::string> foundIn(const std::string& text,
                                 const std::vector<std::string>& data);

// intercom-privacy with `args` and `env` (no option files, no system log).
ConsoleRun runPrivacy(const std::vector<std::string>& args, const Env& env);

// db/migrate-privacy-paths.sql, as a site runs it on an older database.
void addPrivacyPaths(TestDatabase& db);
