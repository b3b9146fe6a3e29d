// Everything the database holds about one person, as `export` gathers it
// through the read-only account, and the two forms it is given in: JSON and
// a printable page in Portuguese.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace intercom::privacy {

struct Account {
  Field name, email, cpf, mobile;
};

// A row of sala (in the room now) or of sala_saida (an exit).
struct RoomRow {
  Field name, hour, number, recordedAt;
};

struct HistoryEvent {
  std::string event, number, kind;  // kind: entrada, remocao, saida
  Field name, hour;
  std::string at;
};

struct MusterMark {
  std::string kind;  // marca, or adicao for the person added at the point
  Field status, by;
  std::string at;
};

struct MusterEntry {
  std::string muster, person;
  Field kind, startedAt, closedAt;
  Field name, since;
  bool added = false;  // added at the assembly point, not on the roster
  std::vector<MusterMark> marks;
};

struct ErasureRecord {
  std::string event, kind, at;
  Field reason;
};

struct PersonRecord {
  int id = 0;
  std::string asOf;  // the server's UTC time of the reading
  std::optional<Account> account;
  std::vector<RoomRow> inRoom, exits;
  std::vector<HistoryEvent> history;
  std::vector<MusterEntry> musters;
  std::vector<ErasureRecord> erasures;  // those that kept the id
  // The kinds of data this database does not have at all.
  std::vector<std::string> notKept;

  bool holdsAnything() const {
    return account || !inRoom.empty() || !exits.empty() || !history.empty() ||
           !musters.empty();
  }
  // The kinds of data held, by their JSON names.
  std::vector<std::string> kinds() const;
};

// Reads the record in one read-only transaction; nothing, with why in
// `error` (and the server's error number in `code`), when it cannot.
std::optional<PersonRecord> readRecord(Session& db, int id, std::string& error,
                                       unsigned& code);

std::string recordJson(const PersonRecord& record, bool simple);
std::string recordPage(const PersonRecord& record, bool simple);

}  // namespace intercom::privacy
