/*
 * Turns a request into a MusterAction and hands it to the ledger, which answers once the action is
 * safe or has failed. Starts and changes are checked in the same order: the body, the user's name,
 * whether the ledger can write, the state of the muster, and only then is the action made. The
 * state is read from the ledger's working book, which already has the actions taken but not yet
 * safe, so two requests close together cannot both pass on the same old state. A muster the board
 * does not hold is looked up through MusterReads, only to word the refusal.
 */
#include "muster/api/requests.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "common/iso_time.h"
#include "common/utf8.h"

namespace intercom::board {

namespace {

using Json = nlohmann::json;

// The 400 in start() names this number in its text, as the one in change() does for names.
constexpr size_t kNoteCharacters = 200;
constexpr size_t kNameCharacters = 255;
// What chamada_evento.por holds.
constexpr size_t kUserCharacters = 255;

// The body as a JSON object with no member but `allowed`; nothing when it
// is anything else.
std::optional<Json> objectOf(const std::string& body,
                             std::initializer_list<const char*> allowed) {
  // Parsed without exceptions: text that is not JSON comes back as discarded.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  // Only unwanted members are refused here. A missing one passes, so the callers check for those
  // they need.
  for (const auto& member : json.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || member.key() == name;
    if (!known) return std::nullopt;
  }
  return json;
}

std::optional<MusterStatus> statusOf(const Json& json, const char* name) {
  // contains() has to come first: [] on a const object must not be given a key it lacks.
  if (!json.contains(name) || !json[name].is_string()) return std::nullopt;
  return statusFromName(json[name].get<std::string>());
}

// Someone in the room twice (entered twice, never out) is one person.
std::vector<RosterEntry> rosterOf(const std::vector<RoomPerson>& room) {
  std::vector<RosterEntry> roster;
  // Keyed by number and name together, a missing name counting as empty: 7 "A" twice leaves the
  // first entry, while 7 "A" and 7 "B" both stay. People without a number cannot be told apart, so
  // they are kept.
  std::set<std::pair<long long, std::string>> seen;
  for (const RoomPerson& person : room) {
    if (person.id &&
        !seen.insert({*person.id, person.name.value_or("")}).second)
      continue;
    roster.push_back(person);
  }
  return roster;
}

}  // namespace

MusterRequests::MusterRequests(Ledger& ledger, MusterReads& reads,
                               Roster roster)
    : ledger_(ledger), reads_(reads), roster_(std::move(roster)) {}

// `muster` has to be the working one: its next step counts the actions still waiting to be safe,
// so two in a row get, say, steps 5 and 6 and not 5 twice.
MusterAction MusterRequests::newAction(ActionType type, const Muster& muster,
                                       const Caller& caller) {
  MusterAction action;
  action.type = type;
  action.seq = ledger_.nextSeq();
  action.key = core::newWriteKey();
  action.musterKey = muster.key();
  action.muster = muster.id();
  action.step = muster.nextStep();
  action.at = isoFromTime(std::chrono::system_clock::now());
  action.by = asUtf8(caller.user);
  action.address = caller.address;
  return action;
}

void MusterRequests::start(const std::string& body, const Caller& caller,
                           Done done) {
  const std::optional<Json> json = objectOf(body, {"kind", "note"});
  const bool kindOk = json && json->contains("kind") &&
                      (*json)["kind"].is_string() &&
                      ((*json)["kind"] == "drill" || (*json)["kind"] == "real");
  const bool noteOk =
      json &&
      (!json->contains("note") || (*json)["note"].is_null() ||
       ((*json)["note"].is_string() &&
        validText((*json)["note"].get<std::string>(), 0, kNoteCharacters)));
  if (!kindOk || !noteOk)
    return done(jsonError(http::status::bad_request,
                          "a muster starts with {\"kind\": \"drill\" or "
                          "\"real\"}, and may have a \"note\" of up to 200 "
                          "characters"));
  if (!validText(asUtf8(caller.user), 1, kUserCharacters))
    return done(jsonError(http::status::forbidden,
                          "this user's name cannot be recorded"));
  if (!ledger_.writable(done)) return;
  if (const Muster* open = ledger_.working().openMuster())
    return done(jsonError(http::status::conflict, "a muster is open already",
                          open->id()));
  // Filled in here and not by newAction(), which needs a muster to take the key, number and step
  // from.
  MusterAction action;
  action.type = ActionType::start;
  action.seq = ledger_.nextSeq();
  action.key = core::newWriteKey();
  // A start's own key becomes its muster's key; readJournalLines() refuses a start where the two
  // differ.
  action.musterKey = action.key;
  // nextId() uses a number up, so it is called after the last refusal.
  action.muster = ledger_.nextId();
  action.step = 1;
  action.at = isoFromTime(std::chrono::system_clock::now());
  action.by = asUtf8(caller.user);
  action.address = caller.address;
  action.kind = (*json)["kind"].get<std::string>();
  if (json->contains("note") && (*json)["note"].is_string())
    action.note = (*json)["note"].get<std::string>();
  // Whoever the board last saw in the room; nobody, and no time, when it
  // never could read the room.
  if (const std::shared_ptr<const Snapshot> snapshot = roster_();
      snapshot && snapshot->lists) {
    action.rosterAsOf = snapshot->asOf;
    action.roster = rosterOf(snapshot->lists->people);
  }
  ledger_.take(std::move(action), std::move(done), http::status::created);
}

void MusterRequests::change(ActionType type, long long id,
                            const std::string& body, const Caller& caller,
                            Done done) {
  std::optional<Json> json;
  std::optional<MusterStatus> status;
  const char* shape = "";
  switch (type) {
    case ActionType::mark:
      json = objectOf(body, {"person", "status"});
      shape =
          "a mark is {\"person\": N, \"status\": \"unknown\", \"safe\", "
          "\"help\" or \"absent\"}";
      // Resetting `json` leads to the one 400 below, worded by `shape`. A person given as 3.0 is
      // refused too, as it is not an integer in the JSON.
      if (json &&
          (!json->contains("person") || !(*json)["person"].is_number_integer()))
        json.reset();
      break;
    case ActionType::add:
      json = objectOf(body, {"name", "status"});
      shape =
          "a person added is {\"name\": 1 to 255 characters, \"status\": "
          "\"unknown\", \"safe\", \"help\" or \"absent\"}";
      if (json &&
          (!json->contains("name") || !(*json)["name"].is_string() ||
           !validText((*json)["name"].get<std::string>(), 1, kNameCharacters)))
        json.reset();
      break;
    default:
      // Nothing to say but the muster's number: an empty body or {}.
      json = body.empty() ? Json::object() : objectOf(body, {});
      shape = "a close takes no body, or {}";
      break;
  }
  // A mark and an add both need a known status; a close has none.
  if (json && type != ActionType::close) {
    status = statusOf(*json, "status");
    if (!status) json.reset();
  }
  if (!json) return done(jsonError(http::status::bad_request, shape));
  if (!validText(asUtf8(caller.user), 1, kUserCharacters))
    return done(jsonError(http::status::forbidden,
                          "this user's name cannot be recorded"));
  // When this is false, writable() has already answered through `done`.
  if (!ledger_.writable(done)) return;
  const Muster* muster = ledger_.working().byId(id);
  // Nothing is written on this path, even if the database has the muster open: the read only
  // chooses between 404 and 409.
  if (!muster)
    return reads_.fromDatabase(
        id, caller,
        [id](Done done, std::optional<Muster> found) {
          if (!found)
            return done(jsonError(http::status::not_found, "no such muster"));
          done(jsonError(http::status::conflict,
                         found->open() ? "this board does not hold that muster"
                                       : "the muster is closed",
                         id));
        },
        std::move(done));
  if (!muster->open())
    return done(jsonError(http::status::conflict, "the muster is closed",
                          muster->id()));
  if (type == ActionType::mark) {
    const long long person = (*json)["person"].get<long long>();
    // People are numbered from 1, so with nextPerson() at 4 only 1 to 3 exist. The range is
    // checked on the long long, before the number is narrowed to int below.
    if (person < 1 || person >= muster->nextPerson())
      return done(
          jsonError(http::status::not_found, "no such person in this muster"));
  }
  MusterAction action = newAction(type, *muster, caller);
  if (type == ActionType::mark) {
    action.person = static_cast<int>((*json)["person"].get<long long>());
  } else if (type == ActionType::add) {
    // The working muster counts adds that are still waiting, so two adds in a row get different
    // numbers.
    action.person = muster->nextPerson();
    action.name = (*json)["name"].get<std::string>();
  }
  if (status) action.status = *status;
  ledger_.take(
      std::move(action), std::move(done),
      type == ActionType::add ? http::status::created : http::status::ok);
}

}  // namespace intercom::board
