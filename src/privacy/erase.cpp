// intercom-privacy erase: one person's erasure, in the database through the
// privacy procedure and in the board's journal.
#include <set>

#include "commands.h"
#include "journal.h"
#include "session.h"

namespace intercom::privacy {

namespace {

// An absent count reads as 0, and only the exact text "1" takes the singular, so "0" gives "0
// rows".
std::string rowsText(const Field& count) {
  const std::string n = count.value_or("0");
  return n + (n == "1" ? " row" : " rows");
}

// An absent field is worth 0, so a table the database lacks adds nothing to a sum.
long long number(const Field& field) { return field ? std::stoll(*field) : 0; }

}  // namespace

// The server's error number chooses both the advice and the status: a setup or a request that must
// change first gives kBadUsage, the rest kNotDone.
int refused(const std::string& what, unsigned error, const std::string& text,
            std::ostream& err) {
  err << "intercom-privacy: " << what << ": ";
  switch (error) {
    case 1305:  // no such procedure
    case 1370:  // EXECUTE denied
    case 1044:  // no access to the database
    case 1142:
      err << text
          << "\n  the privacy paths are missing or this account may not use "
             "them: run scripts/create-account.sh --privacy (db/privacy-"
             "account.sql) for this database and account\n";
      return kBadUsage;
    // 1644 is the server's number for an unhandled SIGNAL, so the text is the procedure's own
    // message and needs no advice added.
    case 1644:  // a procedure's own refusal
      err << text << "\n";
      return kBadUsage;
    default:
      err << text << "\n  nothing was changed\n";
      return kNotDone;
  }
}

int erase(const Command& command, const core::ConnectionSettings& settings,
          std::ostream& out, std::ostream& err) {
  const std::string person = "person " + std::to_string(command.id);
  // The journal first: a board that runs with it is refused before anything
  // changes anywhere.
  std::optional<Journal> journal;
  if (!command.stateDir.empty()) {
    bool inUse = false;
    std::string error;
    journal = Journal::take(command.stateDir, inUse, error);
    if (!journal) {
      err << "intercom-privacy: " << error << "\n";
      if (inUse) {
        err << "  a running board keeps the person's name in what it holds "
               "and writes its journal again: stop it (systemctl stop "
               "intercom-board), run this erase again, then start it\n"
               "  nothing was erased\n";
        return kNotDone;
      }
      return kBadUsage;
    }
  }
  std::string error;
  std::optional<Session> db = Session::open(settings, error);
  if (!db) {
    err << "intercom-privacy: " << error << "\n  nothing was erased\n";
    return kNotDone;
  }
  std::vector<Rows> results;
  // The statement is built as text: the id and the flag can only yield digits, a sign or a
  // keyword, while the reason, the one free text, has to pass through textLiteral.
  if (!db->run("CALL privacidade_apagar(" + std::to_string(command.id) + ", " +
                   textLiteral(command.reason) + ", " +
                   (command.keepId ? "TRUE" : "FALSE") + ")",
               results))
    return refused("erase " + std::to_string(command.id), db->error(),
                   db->errorText(), err);
  // The first result must be one row of six fields, five table counts and the record's number; the
  // second lists names. Sizes are tested before the indexing that relies on them. The call itself
  // has succeeded by now, so the message does not say that nothing was erased.
  if (results.size() < 2 || results[0].size() != 1 ||
      results[0][0].size() != 6) {
    err << "intercom-privacy: privacidade_apagar answered what this program "
           "does not know: run scripts/create-account.sh --privacy again\n";
    return kNotDone;
  }
  const Row& counts = results[0][0];
  // The journal step needs these names to find people it knows by name alone, so it has to follow
  // the database call. NULL names are passed over.
  std::set<std::string> names;
  for (const Row& row : results[1])
    if (row.at(0)) names.insert(*row.at(0));
  long long changed = 0;
  // The sixth field numbers the erasure's record and must stay out of the sum: "1", "2", "0",
  // NULL, "3" make 6 whatever it holds.
  for (size_t i = 0; i < 5; ++i) changed += number(counts[i]);

  size_t lines = 0;
  if (journal) {
    lines = journal->erase(command.id, names, command.keepId);
    if (!journal->write(error)) {
      err << "intercom-privacy: the database is done but the board's journal "
             "is not: "
          << error << "\n  run this erase again\n";
      return kNotDone;
    }
  }
  if (changed == 0 && lines == 0) {
    out << "nothing to erase for " << person
        << (command.keepId ? " (or erased already)" : "") << "\n";
    return kNothing;
  }

  out << person << " erased: the name is now \"" << kNeutralName << "\", "
      << (command.keepId ? "the ids kept" : "the ids removed") << "\n";
  // Same order as the count fields, since one index serves both.
  const char* const tables[] = {"usuario", "sala", "sala_saida",
                                "sala_historico", "chamada_evento"};
  for (size_t i = 0; i < 5; ++i) {
    out << "  " << tables[i] << ": ";
    // NULL means the table is absent, which is reported apart from a count of 0.
    if (counts[i])
      out << rowsText(counts[i]) << "\n";
    else
      out << "not in this database ("
          << (i == 3 ? "no room history is kept" : "no musters are kept")
          << ")\n";
  }
  if (journal)
    out << "  the board's journal " << journal->path() << ": " << lines
        << (lines == 1 ? " action" : " actions") << "\n";
  else
    out << "  the board's journal: not reached (no --state-dir); a board "
           "with a state folder keeps names of open musters there\n";
  // A record number of 0 matches neither branch and prints nothing.
  if (!counts[5])
    out << "  the record of this erasure: not kept, this database has no "
           "privacidade_registro (db/migrate-privacy-paths.sql adds it)\n";
  else if (number(counts[5]) > 0)
    out << "  the record of this erasure: number " << *counts[5]
        << " in privacidade_registro\n";
  out << "  not reached by this program: the server's binary log and the "
         "backups (doc/privacy.md says what to do); a board that is running "
         "shows what it read before until restarted\n";
  return kDone;
}

}  // namespace intercom::privacy
