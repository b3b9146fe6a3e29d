#include "muster/musters.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/iso_time.h"
#include "http/query.h"
#include "common/utf8.h"

namespace intercom::board {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultList = 50;
constexpr size_t kMaxList = 1000;
constexpr size_t kNoteCharacters = 200;
constexpr size_t kNameCharacters = 255;
// What chamada_evento.por holds.
constexpr size_t kUserCharacters = 255;
constexpr char kPrefix[] = "/api/musters";
// Requests that wait for the database's first read; more are answered.
constexpr size_t kMostWaiting = 256;

// The body as a JSON object with no member but `allowed`; nothing when it
// is anything else.
std::optional<Json> objectOf(const std::string& body,
                             std::initializer_list<const char*> allowed) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  for (const auto& member : json.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || member.key() == name;
    if (!known) return std::nullopt;
  }
  return json;
}

std::optional<MusterStatus> statusOf(const Json& json, const char* name) {
  if (!json.contains(name) || !json[name].is_string()) return std::nullopt;
  return statusFromName(json[name].get<std::string>());
}

std::optional<long long> musterNumber(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long long number = std::stoll(text);
  if (number < 1) return std::nullopt;
  return number;
}

// Someone in the room twice (entered twice, never out) is one person.
std::vector<RosterEntry> rosterOf(const std::vector<RoomPerson>& room) {
  std::vector<RosterEntry> roster;
  std::set<std::pair<long long, std::string>> seen;
  for (const RoomPerson& person : room) {
    if (person.id &&
        !seen.insert({*person.id, person.name.value_or("")}).second)
      continue;
    roster.push_back(person);
  }
  return roster;
}

EventPtr eventOf(const std::string& document) {
  return makeEvent("event: muster\ndata: " + document + "\n\n");
}

}  // namespace

Muster* Musters::Book::byId(long long id) {
  for (auto& [key, muster] : musters)
    if (muster.id() == id) return &muster;
  return nullptr;
}

Muster* Musters::Book::openMuster() {
  if (!open) return nullptr;
  const auto found = musters.find(*open);
  return found == musters.end() ? nullptr : &found->second;
}

Musters::Musters(boost::asio::any_io_executor io, core::ConnectionSettings db,
                 std::optional<JournalFile> journal, JournalContents contents,
                 Roster roster, Announce announce, Options options)
    : io_(std::move(io)),
      roster_(std::move(roster)),
      announce_(std::move(announce)),
      options_(options),
      eventTimer_(io_),
      retryTimer_(io_) {
  restore(contents);
  if (journal)
    journal_ = std::make_unique<JournalWriter>(
        std::move(*journal), [this](JournalReport report) {
          later([this, report = std::move(report)] {
            if (report.ok)
              safe(report.through);
            else
              takeBack(report.error);
          });
        });
  MusterStore::Events events;
  events.stored = [this](std::uint64_t through) {
    later([this, through] {
      if (journal_)
        stored(through);
      else
        safe(through);
    });
  };
  events.failed = [this](std::uint64_t, std::string why) {
    later([this, why = std::move(why)] { takeBack(why); });
  };
  events.renumbered = [this](core::WriteKey key, long long id) {
    later([this, key, id] { renumbered(key, id); });
  };
  store_ = std::make_unique<MusterStore>(std::move(db), journal_ != nullptr,
                                         std::move(events),
                                         options_.retryEvery);
  // What the journal holds and the database may not: in order, again; the
  // keys make a second copy harmless.
  for (const ActionPtr& action : contents.actions)
    if (action->seq > contents.storedThrough) store_->write(action);
  recover();
  compactWhenIdle();
}

Musters::~Musters() {
  // The threads first: nothing they post may find this half gone.
  store_.reset();
  journal_.reset();
}

void Musters::later(std::function<void()> task) {
  boost::asio::post(io_, [alive = std::weak_ptr<char>(alive_),
                          task = std::move(task)] {
    if (alive.lock()) task();
  });
}

void Musters::restore(const JournalContents& contents) {
  for (const ActionPtr& action : contents.actions) {
    apply(committed_, *action);
    if (action->seq > contents.storedThrough) {
      unstored_[action->seq] = action->musterKey.bytes;
      ++pendingByKey_[action->musterKey.bytes];
    }
  }
  working_ = committed_;
  seq_ = contents.lastSeq;
  nextId_ = contents.nextId;
  journaled_ = contents.actions.size();
  if (Muster* open = committed_.openMuster())
    opening_ = eventOf(*documentOf(*open));
}

void Musters::apply(Book& book, const MusterAction& action) {
  if (action.type == ActionType::start) {
    Muster muster(action);
    if (const auto renamed = renamed_.find(action.key.bytes);
        renamed != renamed_.end())
      muster.renumber(renamed->second);
    book.musters.insert_or_assign(action.key.bytes, std::move(muster));
    book.open = action.key.bytes;
    return;
  }
  const auto found = book.musters.find(action.musterKey.bytes);
  if (found == book.musters.end() || !found->second.apply(action)) return;
  if (action.type == ActionType::close && book.open == action.musterKey.bytes)
    book.open.reset();
}

std::optional<Muster> Musters::rebuild(
    std::vector<MusterAction> actions) const {
  if (actions.empty() || actions.front().type != ActionType::start)
    return std::nullopt;
  Muster muster(actions.front());
  // Read back as the database has them: numbered as they come, so that even
  // two boards' actions on one muster (one board per muster is the rule)
  // make one muster.
  for (size_t i = 1; i < actions.size(); ++i) {
    MusterAction& action = actions[i];
    if (action.type == ActionType::start) continue;
    action.musterKey = muster.key();
    action.muster = muster.id();
    action.step = muster.nextStep();
    if (action.type == ActionType::add) action.person = muster.nextPerson();
    muster.apply(action);
  }
  return muster;
}

size_t Musters::pending(const KeyBytes& key) const {
  const auto found = pendingByKey_.find(key);
  return found == pendingByKey_.end() ? 0 : found->second;
}

std::shared_ptr<const std::string> Musters::documentOf(const Muster& muster) {
  auto& document = documents_[muster.key().bytes];
  if (!document)
    document = std::make_shared<const std::string>(
        muster.document(pending(muster.key().bytes)));
  return document;
}

Reply Musters::documentReply(http::status status, const Muster& muster) {
  return sharedReply(status, documentOf(muster));
}

bool Musters::handle(http::verb method, const std::string& path,
                     const std::string& query, std::string body,
                     const Caller& caller, Done done) {
  if (path.rfind(kPrefix, 0) != 0) return false;
  // Without a journal, what the database holds is not known until it has
  // been read: what depends on it waits for the read under way, which has
  // its own bound.
  if (!journal_ && !databaseRead_ && recovering_ &&
      (method == http::verb::post || !everRead_) &&
      waitingForRead_.size() < kMostWaiting) {
    waitingForRead_.push_back([this, method, path, query,
                               body = std::move(body), caller,
                               done = std::move(done)]() mutable {
      handle(method, path, query, std::move(body), caller, std::move(done));
    });
    return true;
  }
  const std::string rest = path.substr(std::size(kPrefix) - 1);
  const bool get = method == http::verb::get;
  if (rest.empty()) {
    if (get)
      list(query, std::move(done));
    else if (method == http::verb::post)
      start(body, caller, std::move(done));
    else
      done(notAllowed("GET, POST"));
    return true;
  }
  if (rest[0] != '/') return false;
  const size_t slash = rest.find('/', 1);
  const std::string first = rest.substr(1, slash == std::string::npos
                                               ? std::string::npos
                                               : slash - 1);
  const std::string second =
      slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (first == "current" && slash == std::string::npos) {
    if (!get) return done(notAllowed("GET")), true;
    if (Muster* open = committed_.openMuster())
      return done(documentReply(http::status::ok, *open)), true;
    if (!journal_ && !everRead_)
      return done(jsonError(http::status::service_unavailable,
                          "the database has not been read yet")),
             true;
    return done(jsonError(http::status::not_found, "no muster is open")), true;
  }
  const std::optional<long long> id = musterNumber(first);
  if (!id) return done(jsonError(http::status::not_found, "no such muster")), true;
  static const std::map<std::string, ActionType> kChanges = {
      {"marks", ActionType::mark},
      {"people", ActionType::add},
      {"close", ActionType::close}};
  if (slash == std::string::npos || second == "report.csv") {
    if (!get) return done(notAllowed("GET")), true;
    show(*id, !second.empty(), std::move(done));
  } else if (const auto change = kChanges.find(second);
             change != kChanges.end()) {
    if (method != http::verb::post) return done(notAllowed("POST")), true;
    this->change(change->second, *id, body, caller, std::move(done));
  } else {
    done(jsonError(http::status::not_found, "no such page"));
  }
  return true;
}

bool Musters::writable(Done& done) {
  if (journal_ || databaseRead_) return true;
  done(jsonError(http::status::service_unavailable,
               everRead_ ? "the database does not answer, and this board "
                           "keeps no journal (--state-dir): nothing can be "
                           "recorded until it does"
                         : "the database has not been read yet, and this "
                           "board keeps no journal (--state-dir)"));
  recover();
  return false;
}

MusterAction Musters::newAction(ActionType type, const Muster& muster,
                                const Caller& caller) {
  MusterAction action;
  action.type = type;
  action.seq = ++seq_;
  action.key = core::newWriteKey();
  action.musterKey = muster.key();
  action.muster = muster.id();
  action.step = muster.nextStep();
  action.at = isoFromTime(std::chrono::system_clock::now());
  action.by = asUtf8(caller.user);
  action.address = caller.address;
  return action;
}

void Musters::start(const std::string& body, const Caller& caller,
                    Done done) {
  const std::optional<Json> json = objectOf(body, {"kind", "note"});
  const bool kindOk = json && json->contains("kind") &&
                      (*json)["kind"].is_string() &&
                      ((*json)["kind"] == "drill" || (*json)["kind"] == "real");
  const bool noteOk =
      json && (!json->contains("note") || (*json)["note"].is_null() ||
               ((*json)["note"].is_string() &&
                validText((*json)["note"].get<std::string>(), 0,
                          kNoteCharacters)));
  if (!kindOk || !noteOk)
    return done(jsonError(http::status::bad_request,
                        "a muster starts with {\"kind\": \"drill\" or "
                        "\"real\"}, and may have a \"note\" of up to 200 "
                        "characters"));
  if (!validText(asUtf8(caller.user), 1, kUserCharacters))
    return done(jsonError(http::status::forbidden,
                        "this user's name cannot be recorded"));
  if (!writable(done)) return;
  if (Muster* open = working_.openMuster())
    return done(jsonError(http::status::conflict, "a muster is open already",
                        open->id()));
  MusterAction action;
  action.type = ActionType::start;
  action.seq = ++seq_;
  action.key = core::newWriteKey();
  action.musterKey = action.key;
  action.muster = nextId_++;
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
  submit(std::move(action), std::move(done), http::status::created);
}

void Musters::change(ActionType type, long long id, const std::string& body,
                     const Caller& caller, Done done) {
  std::optional<Json> json;
  std::optional<MusterStatus> status;
  const char* shape = "";
  switch (type) {
    case ActionType::mark:
      json = objectOf(body, {"person", "status"});
      shape =
          "a mark is {\"person\": N, \"status\": \"unknown\", \"safe\", "
          "\"help\" or \"absent\"}";
      if (json && (!json->contains("person") ||
                   !(*json)["person"].is_number_integer()))
        json.reset();
      break;
    case ActionType::add:
      json = objectOf(body, {"name", "status"});
      shape =
          "a person added is {\"name\": 1 to 255 characters, \"status\": "
          "\"unknown\", \"safe\", \"help\" or \"absent\"}";
      if (json && (!json->contains("name") || !(*json)["name"].is_string() ||
                   !validText((*json)["name"].get<std::string>(), 1,
                              kNameCharacters)))
        json.reset();
      break;
    default:
      // Nothing to say but the muster's number: an empty body or {}.
      json = body.empty() ? Json::object() : objectOf(body, {});
      shape = "a close takes no body, or {}";
      break;
  }
  if (json && type != ActionType::close) {
    status = statusOf(*json, "status");
    if (!status) json.reset();
  }
  if (!json) return done(jsonError(http::status::bad_request, shape));
  if (!validText(asUtf8(caller.user), 1, kUserCharacters))
    return done(jsonError(http::status::forbidden,
                        "this user's name cannot be recorded"));
  if (!writable(done)) return;
  Muster* muster = working_.byId(id);
  if (!muster)
    return fromDatabase(
        id,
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
    return done(
        jsonError(http::status::conflict, "the muster is closed", muster->id()));
  if (type == ActionType::mark) {
    const long long person = (*json)["person"].get<long long>();
    if (person < 1 || person >= muster->nextPerson())
      return done(jsonError(http::status::not_found,
                          "no such person in this muster"));
  }
  MusterAction action = newAction(type, *muster, caller);
  if (type == ActionType::mark) {
    action.person = static_cast<int>((*json)["person"].get<long long>());
  } else if (type == ActionType::add) {
    action.person = muster->nextPerson();
    action.name = (*json)["name"].get<std::string>();
  }
  if (status) action.status = *status;
  submit(std::move(action), std::move(done),
         type == ActionType::add ? http::status::created : http::status::ok);
}

void Musters::submit(MusterAction action, Done done, http::status status) {
  auto shared = std::make_shared<const MusterAction>(std::move(action));
  apply(working_, *shared);
  tentative_.push_back({shared, std::move(done), status});
  if (journal_)
    journal_->append(journalLine(*shared) + "\n", shared->seq);
  else
    store_->write(shared);
}

// The actions up to `through` are safe: in the journal, or without one in
// the database.
void Musters::safe(std::uint64_t through) {
  std::vector<Tentative> ready;
  while (!tentative_.empty() && tentative_.front().action->seq <= through) {
    ready.push_back(std::move(tentative_.front()));
    tentative_.pop_front();
  }
  for (const Tentative& taken : ready) {
    const MusterAction& action = *taken.action;
    apply(committed_, action);
    if (journal_) {
      unstored_[action.seq] = action.musterKey.bytes;
      ++pendingByKey_[action.musterKey.bytes];
      ++journaled_;
      store_->write(taken.action);
    }
    changed(committed_.musters.at(action.musterKey.bytes));
  }
  for (Tentative& taken : ready)
    taken.done(documentReply(
        taken.status, committed_.musters.at(taken.action->musterKey.bytes)));
}

// What was not made safe did not happen: the board holds what is safe, and
// tells each waiting marshal so.
void Musters::takeBack(const std::string& why) {
  working_ = committed_;
  std::deque<Tentative> failed;
  failed.swap(tentative_);
  if (journal_) {
    journal_->resume();
  } else {
    store_->resume(seq_);
    // The last write may be stored or not: the database says.
    databaseRead_ = false;
    recover();
  }
  for (Tentative& taken : failed)
    taken.done(jsonError(http::status::service_unavailable, why));
}

void Musters::stored(std::uint64_t through) {
  for (auto it = unstored_.begin();
       it != unstored_.end() && it->first <= through;) {
    const KeyBytes key = it->second;
    it = unstored_.erase(it);
    if (auto count = pendingByKey_.find(key); count != pendingByKey_.end() &&
                                              --count->second == 0)
      pendingByKey_.erase(count);
    if (const auto muster = committed_.musters.find(key);
        muster != committed_.musters.end())
      changed(muster->second);
  }
  journal_->append(storedLine(through) + "\n", 0);
  compactWhenIdle();
}

void Musters::renumbered(const core::WriteKey& key, long long id) {
  renamed_[key.bytes] = id;
  nextId_ = std::max(nextId_, id + 1);
  const auto found = committed_.musters.find(key.bytes);
  const long long before =
      found == committed_.musters.end() ? 0 : found->second.id();
  for (Book* book : {&committed_, &working_})
    if (const auto muster = book->musters.find(key.bytes);
        muster != book->musters.end())
      muster->second.renumber(id);
  if (before == 0 || before == id) return;
  std::fprintf(stderr,
               "intercom-board: muster %lld is muster %lld now: the database "
               "had a muster %lld already\n",
               before, id, before);
  if (journal_) journal_->append(renumberLine(before, id) + "\n", 0);
  documents_.erase(key.bytes);
  changed(found->second);
}

void Musters::recover() {
  if (recovering_) return;
  recovering_ = true;
  store_->recover([this](MusterStore::Recovery found) {
    later([this, found = std::move(found)]() mutable {
      recovering_ = false;
      // Whatever the read found, those who waited for it are answered.
      struct Release {
        Musters* self;
        ~Release() {
          std::deque<std::function<void()>> waiting;
          waiting.swap(self->waitingForRead_);
          for (auto& request : waiting) request();
        }
      } release{this};
      if (!found.ok) {
        retryTimer_.expires_after(options_.retryEvery);
        retryTimer_.async_wait(
            [this, alive = std::weak_ptr<char>(alive_)](
                boost::system::error_code error) {
              if (!error && alive.lock()) recover();
            });
        return;
      }
      if (found.maxId + 1 > nextId_) {
        nextId_ = found.maxId + 1;
        if (journal_) journal_->append(floorLine(nextId_, seq_) + "\n", 0);
      }
      std::optional<Muster> open = rebuild(std::move(found.open));
      if (journal_) {
        // The journal is newer than the database; a muster open there
        // that the board does not know (one from a run without a journal)
        // is taken only if the board has none open.
        if (!open || committed_.musters.count(open->key().bytes)) return;
        if (working_.openMuster() || !tentative_.empty()) {
          std::fprintf(stderr,
                       "intercom-board: the database has muster %lld open "
                       "too; this board holds another\n",
                       open->id());
          return;
        }
      } else {
        // What the database holds is what the board holds.
        committed_ = Book();
        databaseRead_ = everRead_ = true;
      }
      if (open) {
        const KeyBytes key = open->key().bytes;
        committed_.musters.insert_or_assign(key, std::move(*open));
        committed_.open = key;
        changed(committed_.musters.at(key));
      }
      working_ = committed_;
      if (!committed_.open) opening_.reset();
    });
  });
}

void Musters::show(long long id, bool csv, Done done) {
  const auto reply = [csv](const Muster& muster,
                           std::shared_ptr<const std::string> document) {
    if (!csv) return sharedReply(http::status::ok, std::move(document));
    Reply reply = textReply(http::status::ok, muster.csv());
    reply.type = "text/csv; charset=utf-8; header=present";
    reply.attachment = "chamada-" + std::to_string(muster.id()) + ".csv";
    return reply;
  };
  if (Muster* muster = committed_.byId(id)) {
    if (!csv) return done(documentReply(http::status::ok, *muster));
    return done(reply(*muster, nullptr));
  }
  fromDatabase(
      id,
      [reply, csv](Done done, std::optional<Muster> found) {
        if (!found)
          return done(jsonError(http::status::not_found, "no such muster"));
        done(reply(*found, csv ? nullptr
                               : std::make_shared<const std::string>(
                                     found->document(0))));
      },
      std::move(done));
}

void Musters::fromDatabase(
    long long id, std::function<void(Done, std::optional<Muster>)> then,
    Done done) {
  const std::uint64_t ask = ++asks_;
  waiting_.emplace(ask, std::move(done));
  store_->readMuster(id, [this, ask, then = std::move(then)](
                             MusterStore::MusterRead read) mutable {
    later([this, ask, then = std::move(then), read = std::move(read)]() mutable {
      const auto found = waiting_.find(ask);
      if (found == waiting_.end()) return;
      Done done = std::move(found->second);
      waiting_.erase(found);
      if (!read.ok)
        return done(jsonError(http::status::service_unavailable,
                            "the database cannot be read now"));
      then(std::move(done), rebuild(std::move(read.actions)));
    });
  });
}

void Musters::list(const std::string& query, Done done) {
  const std::optional<size_t> limit =
      countParameter(queryParameter(query, "limit"), kDefaultList, kMaxList);
  if (!limit)
    return done(jsonError(http::status::bad_request,
                        "limit is a whole number from 1 to 1000"));
  const std::uint64_t ask = ++asks_;
  waiting_.emplace(ask, std::move(done));
  store_->list(*limit, [this, ask, limit = *limit](
                           MusterStore::ListRead read) mutable {
    later([this, ask, limit, read = std::move(read)] {
      const auto found = waiting_.find(ask);
      if (found == waiting_.end()) return;
      Done done = std::move(found->second);
      waiting_.erase(found);
      if (!read.ok)
        return done(jsonError(http::status::service_unavailable,
                            "the database cannot be read now"));
      // What the board holds is newer than what the database has of it.
      std::vector<std::pair<long long, std::string>> items;
      for (const MusterListRow& row : read.rows)
        if (!committed_.byId(row.id))
          items.emplace_back(row.id,
                             musterListItem(row.id, row.kind, row.startedAt,
                                            row.closedAt, row.counts));
      for (const auto& [key, muster] : committed_.musters)
        items.emplace_back(muster.id(), muster.listItem());
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) {
                         return a.first > b.first;
                       });
      if (items.size() > limit) items.resize(limit);
      std::string body = "{\"musters\":[";
      for (size_t i = 0; i < items.size(); ++i)
        body += (i > 0 ? "," : "") + items[i].second;
      done(textReply(http::status::ok, body + "]}"));
    });
  });
}

void Musters::changed(const Muster& muster) {
  documents_.erase(muster.key().bytes);
  dirty_.insert(muster.key().bytes);
  if (eventDue_) return;
  eventDue_ = true;
  eventTimer_.expires_at(std::max(Clock::now(), lastEvent_ + options_.eventEvery));
  eventTimer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](
                             boost::system::error_code error) {
    if (!error && alive.lock()) announce();
  });
}

void Musters::announce() {
  eventDue_ = false;
  lastEvent_ = Clock::now();
  for (const KeyBytes& key : dirty_) {
    const auto found = committed_.musters.find(key);
    if (found == committed_.musters.end()) continue;
    auto event = eventOf(*documentOf(found->second));
    if (committed_.open == key) opening_ = event;
    announce_(found->second.id(), std::move(event));
  }
  dirty_.clear();
  if (!committed_.open) opening_.reset();
  // Closed musters the database holds whole are read from it when asked;
  // the latest stays, for its report.
  if (!tentative_.empty()) return;
  long long latest = 0;
  for (const auto& [key, muster] : committed_.musters)
    if (!muster.open()) latest = std::max(latest, muster.id());
  for (auto it = committed_.musters.begin(); it != committed_.musters.end();) {
    const Muster& muster = it->second;
    if (muster.open() || pending(it->first) > 0 || muster.id() == latest) {
      ++it;
      continue;
    }
    working_.musters.erase(it->first);
    documents_.erase(it->first);
    it = committed_.musters.erase(it);
  }
}

void Musters::compactWhenIdle() {
  if (!journal_ || journaled_ == 0 || !unstored_.empty() ||
      !tentative_.empty() || committed_.open || working_.open)
    return;
  journal_->replace(floorLine(nextId_, seq_) + "\n");
  journaled_ = 0;
}

}  // namespace intercom::board
