/*
 * Turns database rows and times into the JSON texts the API sends. Small helpers map nullable
 * fields to JSON values, and ordered_json keeps the keys in the order written. The room and exits
 * lists are rendered once; their document functions then join that ready text to a time, so a new
 * as_of does not serialize the lists again.
 */
#include "room/documents.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/iso_time.h"
#include "common/utf8.h"

namespace intercom::board {

namespace {

using Json = nlohmann::ordered_json;

// Text that does not start with a number, or one too large for long long, becomes null instead of
// an exception. Trailing characters are ignored: "12abc" gives 12.
Json number(const Field& field) {
  if (!field) return nullptr;
  try {
    return std::stoll(*field);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json text(const Field& field) {
  if (!field) return nullptr;
  return *field;
}

Json instant(const Field& field) {
  if (!field) return nullptr;
  return isoFromDatabase(*field);
}

Json nullIfEmpty(const std::string& iso) {
  if (iso.empty()) return nullptr;
  return iso;
}

}  // namespace

std::string roomArray(const std::vector<PersonRow>& rows) {
  Json array = Json::array();
  // A braced list of pairs that each begin with a string becomes a JSON object, not a nested
  // array.
  for (const PersonRow& row : rows)
    array.push_back({{"id", number(row.id)},
                     {"name", text(row.name)},
                     {"hour", number(row.hour)},
                     {"since", instant(row.when)}});
  return jsonText(array);
}

std::vector<RoomPerson> roomPeople(const std::vector<PersonRow>& rows) {
  std::vector<RoomPerson> people;
  people.reserve(rows.size());
  for (const PersonRow& row : rows) {
    RoomPerson person;
    const Json id = number(row.id);
    // number() gives null for a missing or unreadable id, and get would throw on that, so the
    // person's id stays empty.
    if (id.is_number()) person.id = id.get<long long>();
    if (row.name) person.name = asUtf8(*row.name);
    if (row.when) person.since = isoFromDatabase(*row.when);
    people.push_back(std::move(person));
  }
  return people;
}

// `array` goes in unescaped, so it must already be valid JSON, as roomArray() returns it.
std::string roomDocument(const std::string& asOf, const std::string& array) {
  return "{\"as_of\":" + jsonText(nullIfEmpty(asOf)) + ",\"in_room\":" + array +
         "}";
}

ExitItems exitItems(const std::vector<PersonRow>& rows) {
  ExitItems items;
  items.ends.reserve(rows.size());
  for (const PersonRow& row : rows) {
    if (!items.text.empty()) items.text += ',';
    items.text += jsonText(Json{{"id", number(row.id)},
                        {"name", text(row.name)},
                        {"hour", number(row.hour)},
                        {"at", instant(row.when)}});
    // The end counts the comma before the object but none after it. Objects of 40 and 50 bytes
    // give ends 40 and 91, so a cut at 40 leaves no trailing comma.
    items.ends.push_back(items.text.size());
  }
  return items;
}

std::string exitsDocument(const std::string& asOf, const ExitItems& items,
                          size_t limit) {
  // A limit above the number of exits takes them all; a limit of 0, or no exits, gives an empty
  // array without indexing ends.
  const size_t count = std::min(limit, items.ends.size());
  const size_t length = count == 0 ? 0 : items.ends[count - 1];
  return "{\"as_of\":" + jsonText(nullIfEmpty(asOf)) + ",\"exits\":[" +
         items.text.substr(0, length) + "]}";
}

std::string occupancyDocument(const std::string& asOf, const std::string& from,
                              const std::string& to,
                              const std::vector<OccupancyPoint>& points) {
  Json series = Json::array();
  for (const OccupancyPoint& point : points)
    series.push_back(
        {{"at", isoFromDatabase(point.at)}, {"count", point.count}});
  return jsonText(Json{{"as_of", nullIfEmpty(asOf)},
               {"from", isoFromDatabase(from)},
               {"to", isoFromDatabase(to)},
               {"points", series}});
}

std::string historyMissingDocument(const std::vector<std::string>& migrations) {
  std::string why = "the history is not kept on this database yet: run ";
  // Two migrations a and b read "run a, then b", so the order of the vector is the order the
  // reader is told to follow.
  for (size_t i = 0; i < migrations.size(); ++i)
    why += (i == 0 ? "" : ", then ") + migrations[i];
  // The board's account is granted the history only where it exists.
  why +=
      "; an account made by db/board-account.sql before them needs it "
      "run again";
  return jsonText(Json{{"error", why}, {"migrations", migrations}});
}

std::string statusDocument(const std::string& now, bool databaseOk,
                           const std::string& unreachableSince,
                           const std::string& asOf) {
  return jsonText(Json{{"now", now},
               {"database", databaseOk ? "ok" : "unreachable"},
               {"unreachable_since", nullIfEmpty(unreachableSince)},
               {"as_of", nullIfEmpty(asOf)}});
}

}  // namespace intercom::board
