// A roll call (muster): what its actions, applied in order, leave. The same
// code takes a marshal's request, replays the journal and reads a muster
// back from the database, so the three cannot disagree on what a muster is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/documents.h"
#include "write_key.h"

namespace intercom::board {

// The numbers a muster and an action may have: a muster's is in the API's
// paths (18 digits at most) and in the page's JSON, which reads numbers as
// doubles, exact to 2^53 - 1; an action's seq counts by one from 1. A
// number read from the database or the journal outside these is none the
// board gave: it is refused, never followed.
constexpr long long kMaxMusterNumber = 9007199254740991;
constexpr std::uint64_t kMaxSeq = 9007199254740991;
inline bool validMusterNumber(long long n) {
  return n >= 1 && n <= kMaxMusterNumber;
}

enum class MusterStatus { unknown, safe, help, absent };
constexpr size_t kStatuses = 4;
const char* statusName(MusterStatus status);
std::optional<MusterStatus> statusFromName(std::string_view name);

enum class ActionType { start, mark, add, close };
const char* actionName(ActionType type);
std::optional<ActionType> actionFromName(std::string_view name);

// One person of the room when the muster started.
using RosterEntry = RoomPerson;

inline bool operator==(const core::WriteKey& a, const core::WriteKey& b) {
  return a.bytes == b.bytes;
}
inline bool operator!=(const core::WriteKey& a, const core::WriteKey& b) {
  return !(a == b);
}

struct MusterAction {
  // The board's own order of its actions, across musters; what the journal
  // and the store count by. 0 for an action read back from the database.
  std::uint64_t seq = 0;
  core::WriteKey key;  // this action's own
  // The start's: who the muster is, whatever its number.
  core::WriteKey musterKey;
  long long muster = 0;
  int step = 0;  // the action's number within its muster, from 1
  ActionType type = ActionType::start;
  std::string at;  // ISO instant, the board's clock
  std::string by, address;
  // A start's.
  std::string kind;  // "drill" or "real"
  std::optional<std::string> note, rosterAsOf;
  std::vector<RosterEntry> roster;
  // A mark's and an addition's.
  int person = 0;
  MusterStatus status = MusterStatus::unknown;
  std::string name;  // an addition's
};
using ActionPtr = std::shared_ptr<const MusterAction>;

struct MusterPerson {
  int number = 0;
  std::optional<long long> id;
  std::optional<std::string> name;
  std::optional<std::string> since;
  MusterStatus status = MusterStatus::unknown;
  std::optional<std::string> markedBy, markedAt;
  bool added = false;
};

class Muster {
 public:
  // The muster a start begins.
  explicit Muster(const MusterAction& start);

  enum class Refusal { none, closed, noSuchPerson, notNext };
  // Whether `action` may follow what this muster holds; a start never may.
  Refusal check(const MusterAction& action) const;
  // Applies an action that check() allows; false, and nothing changed,
  // otherwise.
  bool apply(const MusterAction& action);
  // The number the database gave it in the end.
  void renumber(long long id);

  long long id() const { return id_; }
  const core::WriteKey& key() const { return key_; }
  bool open() const { return !closedAt_; }
  int nextStep() const { return steps_ + 1; }
  int nextPerson() const { return static_cast<int>(people_.size()) + 1; }
  const std::array<int, kStatuses>& counts() const { return counts_; }
  const std::vector<MusterPerson>& people() const { return people_; }
  const std::string& kind() const { return kind_; }
  const std::string& startedAt() const { return startedAt_; }
  const std::optional<std::string>& closedAt() const { return closedAt_; }

  // The API's document, with `pending` actions not in the database yet.
  std::string document(size_t pending) const;
  // The item of /api/musters: id, kind, started_at, closed_at, counts.
  std::string listItem() const;
  // RFC 4180, UTF-8: a header line and a line per person.
  std::string csv() const;

 private:
  void refreshPerson(size_t index);
  void logged(const MusterAction& action, int person,
              std::optional<MusterStatus> status);

  long long id_ = 0;
  core::WriteKey key_;
  std::string kind_;
  std::optional<std::string> note_, rosterAsOf_;
  std::string startedAt_, startedBy_;
  std::optional<std::string> closedAt_, closedBy_;
  int steps_ = 0;
  std::array<int, kStatuses> counts_{};
  std::vector<MusterPerson> people_;
  // The JSON of each person and of the log so far, kept as the actions come:
  // a document of a thousand people is then joined, not written anew.
  std::vector<std::string> personJson_;
  std::string logJson_;
};

// The counts as the API writes them.
std::string countsJson(const std::array<int, kStatuses>& counts);
std::string musterListItem(long long id, const std::string& kind,
                           const std::string& startedAt,
                           const std::optional<std::string>& closedAt,
                           const std::array<int, kStatuses>& counts);
// One CSV cell: quoted where RFC 4180 needs it, and one that a spreadsheet
// would take for a formula prefixed with an apostrophe.
std::string csvCell(std::string_view text);

}  // namespace intercom::board
