// intercom-privacy retain: the retention run, through the privacy procedure.
#include "commands.h"
#include "session.h"

namespace intercom::privacy {

namespace {

// An unset period goes to the procedure as SQL NULL. With only history set, to 365, the call reads
// privacidade_reter(365, NULL, NULL, FALSE).
std::string argument(const std::optional<int>& days) {
  return days ? std::to_string(*days) : "NULL";
}

// The number arrives as text and is compared as text: "1" takes the singular, "0" and the rest the
// plural. Null reads as 0.
std::string count(const Field& field, const char* one, const char* many) {
  const std::string n = field.value_or("0");
  return n + " " + (n == "1" ? one : many);
}

}  // namespace

// Hands the periods to the stored procedure in a single CALL and turns the one row it answers into
// the report. Only the periods that were given get a part of the report.
int retain(const Command& command, const core::ConnectionSettings& settings,
           std::ostream& out, std::ostream& err) {
  const Periods& periods = command.periods;
  // Decided before a connection is opened, so without periods the command needs no database. A
  // setting of anonymise alone does not count as a period.
  if (!periods.history && !periods.musters && !periods.addresses) {
    out << "no period given (--history-days, --musters-days, "
           "--addresses-days or "
        << command.configFile << "): everything is kept\n";
    return kDone;
  }
  std::string error;
  std::optional<Session> db = Session::open(settings, error);
  if (!db) {
    err << "intercom-privacy: " << error << "\n  nothing was removed\n";
    return kNotDone;
  }
  const bool anonymise = periods.anonymise.value_or(false);
  std::vector<Rows> results;
  if (!db->run("CALL privacidade_reter(" + argument(periods.history) + ", " +
                   argument(periods.musters) + ", " +
                   argument(periods.addresses) + ", " +
                   (anonymise ? "TRUE" : "FALSE") + ")",
               results))
    return refused("retain", db->error(), db->errorText(), err);
  // The columns are read by position below, so an answer of another shape is refused before any
  // index is used. The order of the tests matters: results[0][0] exists only once the earlier ones
  // have passed.
  if (results.empty() || results[0].size() != 1 || results[0][0].size() != 14) {
    err << "intercom-privacy: privacidade_reter answered what this program "
           "does not know: run scripts/create-account.sh --privacy again\n";
    return kNotDone;
  }
  const Row& r = results[0][0];
  // Positions in the answered row. The last one, kCutAddresses, is 13, which matches the 14
  // columns checked above; a new column has to be added in the procedure, here and in that check
  // together.
  enum {
    kHistory,
    kExits,
    kUndated,
    kMusters,
    kMusterRows,
    kOpen,
    kAddresses,
    kRecord,
    kHasHistory,
    kExitsDated,
    kHasMusters,
    kCutHistory,
    kCutMusters,
    kCutAddresses
  };
  const std::string done = anonymise ? "anonymised" : "removed";
  // The limit shown is the one the procedure returned, not one worked out here: "2026-12-15
  // 09:00:00" gives " (before 2026-12-15T09:00:00Z)".
  const auto before = [&](int cut) {
    return " (before " + isoInstant(r[cut].value_or("")) + ")";
  };
  if (periods.history) {
    out << "history older than " << *periods.history << " days"
        << before(kCutHistory) << ":\n";
    // Flags come back as text too; a null one is unequal to "1" and so reads as not present.
    if (r[kHasHistory] == std::string("1"))
      out << "  sala_historico: " << count(r[kHistory], "row", "rows") << " "
          << done
          << "; entries still open then are kept, so the room at any "
             "instant since reads as before\n";
    else
      out << "  sala_historico: not in this database (no room history is "
             "kept)\n";
    if (r[kExitsDated] == std::string("1")) {
      out << "  sala_saida: " << count(r[kExits], "exit", "exits") << " "
          << done << "\n";
      if (r[kUndated] != std::string("0"))
        out << "  sala_saida: " << count(r[kUndated], "exit", "exits")
            << " of unknown time (recorded before the column "
               "registrado_em_utc existed) kept: no period reaches them\n";
    } else {
      out << "  sala_saida: not reached: this database keeps no time of an "
             "exit (db/migrate-add-room-keys-and-insert-times.sql adds it)\n";
    }
  }
  if (periods.musters) {
    out << "musters closed more than " << *periods.musters << " days ago"
        << before(kCutMusters) << ":\n";
    if (r[kHasMusters] == std::string("1")) {
      out << "  chamada_evento: " << count(r[kMusters], "muster", "musters")
          << " " << done << " (" << count(r[kMusterRows], "row", "rows")
          << ")\n";
      if (r[kOpen] != std::string("0"))
        out << "  " << count(r[kOpen], "muster", "musters")
            << " started before then and never closed: kept\n";
    } else {
      out << "  chamada_evento: not in this database (no musters are kept)\n";
    }
  }
  if (periods.addresses) {
    out << "marshals' addresses older than " << *periods.addresses << " days"
        << before(kCutAddresses) << ":\n";
    if (r[kHasMusters] == std::string("1"))
      out << "  chamada_evento: "
          << count(r[kAddresses], "address", "addresses") << " emptied\n";
    else
      out << "  chamada_evento: not in this database (no musters are kept)\n";
  }
  // Three cases: null means there is no table for the record, "0" prints nothing, and another
  // value is shown as the record's number.
  if (!r[kRecord])
    out << "record: not kept, this database has no privacidade_registro "
           "(db/migrate-privacy-paths.sql adds it)\n";
  else if (*r[kRecord] != "0")
    out << "record: number " << *r[kRecord] << " in privacidade_registro\n";
  return kDone;
}

}  // namespace intercom::privacy
