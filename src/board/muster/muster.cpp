/*
 * Builds a muster from its start action, moves it on one checked action at a time and renders it
 * as JSON or CSV. apply() asks check() first, then changes people and counts together and at once
 * rewrites the JSON of the person touched and appends to the log's. document() joins those pieces
 * behind a freshly written head, so a person changed without refreshPerson() would show stale
 * there while csv() shows the new state.
 */
#include "muster/muster.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/utf8.h"

namespace intercom::board {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the enum's value, so the order must match MusterStatus; the same names are read back
// by statusFromName() and are the keys of the counts.
constexpr const char* kStatusNames[kStatuses] = {"unknown", "safe", "help",
                                                 "absent"};
constexpr const char* kActionNames[] = {"start", "mark", "add", "close"};

}  // namespace

const char* statusName(MusterStatus status) {
  return kStatusNames[static_cast<size_t>(status)];
}

std::optional<MusterStatus> statusFromName(std::string_view name) {
  for (size_t i = 0; i < kStatuses; ++i)
    if (name == kStatusNames[i]) return static_cast<MusterStatus>(i);
  return std::nullopt;
}

const char* actionName(ActionType type) {
  return kActionNames[static_cast<size_t>(type)];
}

std::optional<ActionType> actionFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kActionNames); ++i)
    if (name == kActionNames[i]) return static_cast<ActionType>(i);
  return std::nullopt;
}

std::string countsJson(const std::array<int, kStatuses>& counts) {
  Json json = Json::object();
  for (size_t i = 0; i < kStatuses; ++i) json[kStatusNames[i]] = counts[i];
  return jsonText(json);
}

std::string musterListItem(long long id, const std::string& kind,
                           const std::string& startedAt,
                           const std::optional<std::string>& closedAt,
                           const std::array<int, kStatuses>& counts) {
  std::string text = jsonText(Json{{"id", id},
                           {"kind", kind},
                           {"started_at", startedAt},
                           {"closed_at", orNull<Json>(closedAt)}});
  // Takes off the closing brace so that the counts can be appended as one more member; the last
  // line puts it back.
  text.pop_back();
  return text + ",\"counts\":" + countsJson(counts) + "}";
}

std::string csvCell(std::string_view text) {
  // The apostrophe goes in before the quoting test, so it ends up inside the quotes: =1+1,2
  // becomes '=1+1,2 and then "'=1+1,2".
  std::string cell(text);
  // A spreadsheet runs a cell that starts with one of these as a formula
  // (a tab or return may come before the sign); an apostrophe first makes
  // it text, and it shows.
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) !=
                           std::string_view::npos)
    cell.insert(0, "'");
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    // A quote within a quoted cell is doubled: a"b is written "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The start itself counts as step 1, so the first action after it must carry step 2. People are
// numbered from 1 in roster order, which keeps person n at index n - 1.
Muster::Muster(const MusterAction& start)
    : id_(start.muster),
      key_(start.key),
      kind_(start.kind),
      note_(start.note),
      rosterAsOf_(start.rosterAsOf),
      startedAt_(start.at),
      startedBy_(start.by),
      steps_(1) {
  people_.reserve(start.roster.size());
  for (const RosterEntry& entry : start.roster) {
    MusterPerson person;
    person.number = static_cast<int>(people_.size()) + 1;
    person.id = entry.id;
    person.name = entry.name;
    person.since = entry.since;
    people_.push_back(std::move(person));
    personJson_.emplace_back();
    refreshPerson(people_.size() - 1);
  }
  // Everyone on the roster begins as unknown; from here on the counts add up to the number of
  // people.
  counts_[static_cast<size_t>(MusterStatus::unknown)] =
      static_cast<int>(people_.size());
  logged(start, 0, std::nullopt);
}

Muster::Refusal Muster::check(const MusterAction& action) const {
  // Steps must follow without a gap, so an action that comes a second time is refused here and not
  // applied twice. This test comes before the one for a closed muster: a wrong step gives notNext
  // even then.
  if (action.type == ActionType::start || action.musterKey != key_ ||
      action.step != steps_ + 1)
    return Refusal::notNext;
  if (closedAt_) return Refusal::closed;
  switch (action.type) {
    case ActionType::mark:
      if (action.person < 1 || action.person > static_cast<int>(people_.size()))
        return Refusal::noSuchPerson;
      break;
    case ActionType::add:
      // An addition must name the next free number: with three people only 4 will do. That keeps
      // numbers and indexes in step.
      if (action.person != nextPerson()) return Refusal::notNext;
      break;
    default:
      break;
  }
  return Refusal::none;
}

bool Muster::apply(const MusterAction& action) {
  // Nothing is touched before this test, which also makes the index used for a mark valid.
  if (check(action) != Refusal::none) return false;
  ++steps_;
  switch (action.type) {
    case ActionType::mark: {
      MusterPerson& person = people_[size_t(action.person - 1)];
      // The old status leaves the counts before the new one enters. Marking someone safe who is
      // safe already leaves the counts as they were, but still takes a step, a log entry and a new
      // marker and time.
      --counts_[static_cast<size_t>(person.status)];
      ++counts_[static_cast<size_t>(action.status)];
      person.status = action.status;
      person.markedBy = action.by;
      person.markedAt = action.at;
      refreshPerson(size_t(action.person - 1));
      logged(action, action.person, action.status);
      break;
    }
    case ActionType::add: {
      // An added person has no id and no since; both come out as null in the JSON, and the id as
      // an empty cell in the CSV.
      MusterPerson person;
      person.number = action.person;
      person.name = action.name;
      person.status = action.status;
      person.markedBy = action.by;
      person.markedAt = action.at;
      person.added = true;
      people_.push_back(std::move(person));
      personJson_.emplace_back();
      refreshPerson(people_.size() - 1);
      ++counts_[static_cast<size_t>(action.status)];
      logged(action, action.person, action.status);
      break;
    }
    case ActionType::close:
      closedAt_ = action.at;
      closedBy_ = action.by;
      logged(action, 0, std::nullopt);
      break;
    case ActionType::start:
      break;
  }
  return true;
}

// Only the head of the document carries the number, and it is written on each call, so the kept
// pieces stay valid.
void Muster::renumber(long long id) { id_ = id; }

// Must run after each change to a person, once personJson_ has a slot at the same index as
// people_.
void Muster::refreshPerson(size_t index) {
  const MusterPerson& person = people_[index];
  personJson_[index] = jsonText(Json{{"person", person.number},
                             {"id", orNull<Json>(person.id)},
                             {"name", orNull<Json>(person.name)},
                             {"since", orNull<Json>(person.since)},
                             {"status", statusName(person.status)},
                             {"marked_by", orNull<Json>(person.markedBy)},
                             {"marked_at", orNull<Json>(person.markedAt)},
                             {"added", person.added}});
}

void Muster::logged(const MusterAction& action, int person,
                    std::optional<MusterStatus> status) {
  // The log is kept as bare entries with commas between them; document() adds the brackets.
  if (!logJson_.empty()) logJson_ += ',';
  logJson_ += jsonText(Json{{"at", action.at},
                    {"by", action.by},
                    {"address", action.address},
                    {"action", actionName(action.type)},
                    {"person", person > 0 ? Json(person) : Json(nullptr)},
                    {"status", status ? Json(statusName(*status)) : Json()}});
}

std::string Muster::document(size_t pending) const {
  const Json head = {{"id", id_},
                     {"kind", kind_},
                     {"note", orNull<Json>(note_)},
                     {"started_at", startedAt_},
                     {"started_by", startedBy_},
                     {"roster_as_of", orNull<Json>(rosterAsOf_)},
                     {"closed_at", orNull<Json>(closedAt_)},
                     {"closed_by", orNull<Json>(closedBy_)}};
  std::string text = jsonText(head);
  text.pop_back();  // the head's closing brace; the rest follows
  // The 128 is room for the counts, the pending number and the fixed text between; if it falls
  // short, the string only grows once more. Each person's extra 1 below is for the comma.
  size_t size = text.size() + logJson_.size() + 128;
  for (const std::string& person : personJson_) size += person.size() + 1;
  text.reserve(size);
  text += ",\"counts\":" + countsJson(counts_) +
          ",\"pending\":" + std::to_string(pending) + ",\"people\":[";
  for (size_t i = 0; i < personJson_.size(); ++i) {
    if (i > 0) text += ',';
    text += personJson_[i];
  }
  text += "],\"log\":[";
  text += logJson_;
  text += "]}";
  return text;
}

std::string Muster::listItem() const {
  return musterListItem(id_, kind_, startedAt_, closedAt_, counts_);
}

// Written from people_ itself, not from the kept JSON. The order of the cells must match the
// header line, and each cell goes through csvCell(), so a name with a comma or a line break stays
// one cell.
std::string Muster::csv() const {
  // The byte order mark tells spreadsheets that the names are UTF-8.
  std::string text =
      "\xef\xbb\xbfperson,id,name,status,marked_by,marked_at,added\r\n";
  for (const MusterPerson& person : people_) {
    const std::string cells[] = {
        std::to_string(person.number),
        person.id ? std::to_string(*person.id) : "",
        person.name.value_or(""),
        statusName(person.status),
        person.markedBy.value_or(""),
        person.markedAt.value_or(""),
        person.added ? "true" : "false"};
    for (size_t i = 0; i < std::size(cells); ++i) {
      if (i > 0) text += ',';
      text += csvCell(cells[i]);
    }
    text += "\r\n";
  }
  return text;
}

}  // namespace intercom::board
