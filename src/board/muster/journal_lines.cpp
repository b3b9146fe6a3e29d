/*
 * Writes the journal's lines and reads them back, telling the kinds apart by the member n, stored,
 * next or renumber. Reading replays the actions on musters of its own, so an action is accepted
 * only where its muster can take it; the lines in between move the counters and numbers.
 * journalLine() and actionOf() mirror each other member by member, so a change to one needs the
 * same in the other. A malformed line throws inside the loop, which ends the reading with that
 * line's number.
 */
#include "muster/journal_lines.h"

#include <array>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/json_text.h"
#include "common/key_hex.h"

namespace intercom::board {

namespace {

using Json = nlohmann::json;

// What is thrown here, as for a missing member or a wrong type below, ends in readJournalLines()
// as "it is not a journal line".
core::WriteKey keyOf(const Json& json) {
  const std::optional<core::WriteKey> key = keyFromHex(json.get<std::string>());
  if (!key) throw std::invalid_argument("not a key");
  return *key;
}

// Null is how no value is written. A member left out altogether throws in at() before it gets
// here.
template <class T>
std::optional<T> optionalOf(const Json& json) {
  if (json.is_null()) return std::nullopt;
  return json.get<T>();
}

std::string text(const Json& json) {
  const std::string value = json.get<std::string>();
  return value;
}

// An action's line as written by journalLine; throws when it is not one.
std::shared_ptr<MusterAction> actionOf(const Json& line) {
  auto action = std::make_shared<MusterAction>();
  action->seq = line.at("n").get<std::uint64_t>();
  action->key = keyOf(line.at("k"));
  action->musterKey = keyOf(line.at("mk"));
  action->muster = line.at("m").get<long long>();
  if (action->seq < 1 || action->seq > kMaxSeq ||
      !validMusterNumber(action->muster))
    throw std::invalid_argument("numbers out of range");
  action->step = line.at("p").get<int>();
  const auto type = actionFromName(text(line.at("a")));
  if (!type) throw std::invalid_argument("no such action");
  action->type = *type;
  action->at = text(line.at("at"));
  action->by = text(line.at("by"));
  action->address = text(line.at("ip"));
  switch (action->type) {
    case ActionType::start:
      action->kind = text(line.at("kind"));
      if (action->kind != "drill" && action->kind != "real")
        throw std::invalid_argument("no such kind");
      action->note = optionalOf<std::string>(line.at("note"));
      action->rosterAsOf = optionalOf<std::string>(line.at("roster_as_of"));
      // A person is an array of number, name and since, in that order; a shorter one throws.
      for (const Json& entry : line.at("roster")) {
        RosterEntry person;
        person.id = optionalOf<long long>(entry.at(0));
        person.name = optionalOf<std::string>(entry.at(1));
        person.since = optionalOf<std::string>(entry.at(2));
        action->roster.push_back(std::move(person));
      }
      break;
    // An add has a name, and then the same members as a mark.
    case ActionType::add:
      action->name = text(line.at("name"));
      [[fallthrough]];
    case ActionType::mark: {
      action->person = line.at("person").get<int>();
      const auto status = statusFromName(text(line.at("status")));
      if (!status) throw std::invalid_argument("no such status");
      action->status = *status;
      break;
    }
    case ActionType::close:
      break;
  }
  return action;
}

}  // namespace

size_t readJournalLines(const std::string& bytes, JournalContents& contents,
                        std::string& why) {
  // Kept changeable until the end, as a renumber line rewrites actions read before it.
  std::vector<std::shared_ptr<MusterAction>> actions;
  // By the start's key, since a muster's number can change midway.
  std::map<std::array<unsigned char, 16>, Muster> musters;
  size_t number = 0;
  size_t ignored = 0;
  // A line that says only what a board knows anyway, with a number it
  // could not have written: passed over, the rest read.
  const auto ignore = [&](const char* what) {
    // Only the first such line is described; the others are counted, so three end as the first and
    // "(and 2 more)".
    if (ignored++ == 0)
      contents.ignored = "line " + std::to_string(number) + " " + what;
  };
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    const std::string line = bytes.substr(at, end - at);
    at = end + 1;
    ++number;
    try {
      const Json json = Json::parse(line);
      if (!json.is_object() || json.empty()) throw std::invalid_argument("");
      if (json.contains("n")) {
        auto action = actionOf(json);
        // Gaps are fine, going back is not: after 5 may come 7, but not 5 again. A floor line
        // raises lastSeq too, so after one with seq 40 an action needs 41 or more.
        if (action->seq <= contents.lastSeq) {
          why = "its actions are out of order";
          return number;
        }
        contents.lastSeq = action->seq;
        if (action->type == ActionType::start) {
          if (musters.count(action->key.bytes) ||
              action->musterKey != action->key) {
            why = "a muster starts twice";
            return number;
          }
          musters.emplace(action->key.bytes, Muster(*action));
        } else {
          const auto muster = musters.find(action->musterKey.bytes);
          // Applied both for its verdict and to bring the muster up to date for the lines that
          // follow.
          if (muster == musters.end() || !muster->second.apply(*action)) {
            why = "an action its muster cannot take";
            return number;
          }
        }
        actions.push_back(std::move(action));
      } else if (json.contains("stored")) {
        // With 5 as the last seq so far, a stored of 5 counts and one of 9 is passed over.
        const std::uint64_t stored = json.at("stored").get<std::uint64_t>();
        // Said after the action it names, never before.
        if (stored > contents.lastSeq)
          ignore("says stored an action the journal has not had");
        else
          contents.storedThrough = std::max(contents.storedThrough, stored);
      } else if (json.contains("next")) {
        const long long next = json.at("next").get<long long>();
        const std::uint64_t seq = json.at("seq").get<std::uint64_t>();
        if (!validMusterNumber(next) || seq > kMaxSeq) {
          ignore("has a next number or seq no board gives");
        } else {
          // Both only go up, so a lower floor further down cannot bring back numbers already
          // passed.
          contents.nextId = std::max(contents.nextId, next);
          contents.lastSeq = std::max(contents.lastSeq, seq);
        }
      } else if (json.contains("renumber")) {
        const long long from = json.at("renumber").get<long long>();
        const long long to = json.at("to").get<long long>();
        Muster* renamed = nullptr;
        // Looked up by the number the muster has at this point, so a second renumbering starts
        // from the result of the first.
        for (auto& [key, muster] : musters)
          if (muster.id() == from) renamed = &muster;
        if (!renamed || !validMusterNumber(to)) {
          why = "it renumbers a muster it does not hold";
          return number;
        }
        // Matched by key, not by the old number. When 12 becomes 15, the actions already read for
        // that muster say 15 as well, and agree with the muster itself.
        for (auto& action : actions)
          if (action->musterKey == renamed->key()) action->muster = to;
        renamed->renumber(to);
      } else {
        throw std::invalid_argument("");
      }
    } catch (const std::exception&) {
      why = "it is not a journal line";
      return number;
    }
  }
  // Action lines do not raise nextId as they are read, so it is done here, after any renumbering:
  // holding muster 15 makes it at least 16.
  for (const auto& [key, muster] : musters)
    contents.nextId = std::max(contents.nextId, muster.id() + 1);
  if (ignored > 1)
    contents.ignored += " (and " + std::to_string(ignored - 1) + " more)";
  // Reached only when no line stopped the reading. After an early return `actions` is as it was,
  // though lastSeq and the other numbers may have moved.
  contents.actions.assign(actions.begin(), actions.end());
  return 0;
}

std::string journalLine(const MusterAction& action) {
  Json line = {{"n", action.seq},
               {"k", hexOf(action.key)},
               {"mk", hexOf(action.musterKey)},
               {"m", action.muster},
               {"p", action.step},
               {"a", actionName(action.type)},
               {"at", action.at},
               {"by", action.by},
               {"ip", action.address}};
  switch (action.type) {
    case ActionType::start: {
      line["kind"] = action.kind;
      // Written even when there is no value, since actionOf() asks for the member with at().
      line["note"] = orNull(action.note);
      line["roster_as_of"] = orNull(action.rosterAsOf);
      Json roster = Json::array();
      for (const RosterEntry& person : action.roster)
        roster.push_back(
            {orNull(person.id), orNull(person.name), orNull(person.since)});
      line["roster"] = std::move(roster);
      break;
    }
    case ActionType::add:
      line["name"] = action.name;
      [[fallthrough]];
    case ActionType::mark:
      line["person"] = action.person;
      line["status"] = statusName(action.status);
      break;
    case ActionType::close:
      break;
  }
  return jsonText(line);
}

// Has to follow the line of action `through`, or the reader passes it over.
std::string storedLine(std::uint64_t through) {
  return jsonText(Json{{"stored", through}});
}

// `from` must be the number the journal knows the muster by so far; the reader stops at any other.
std::string renumberLine(long long from, long long to) {
  return jsonText(Json{{"renumber", from}, {"to", to}});
}

// Compacting leaves this as the journal's only line, so it alone carries the numbering over a
// restart: with 13 and 40, musters go on from 13 and an action needs a seq above 40.
std::string floorLine(long long nextId, std::uint64_t lastSeq) {
  return jsonText(Json{{"next", nextId}, {"seq", lastSeq}});
}

}  // namespace intercom::board
