#include "muster/muster_journal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/key_hex.h"
#include "common/iso_time.h"

namespace intercom::board {

namespace {

using Json = nlohmann::json;

constexpr char kJournalName[] = "musters.journal";

core::WriteKey keyOf(const Json& json) {
  const std::optional<core::WriteKey> key = keyFromHex(json.get<std::string>());
  if (!key) throw std::invalid_argument("not a key");
  return *key;
}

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
      for (const Json& entry : line.at("roster")) {
        RosterEntry person;
        person.id = optionalOf<long long>(entry.at(0));
        person.name = optionalOf<std::string>(entry.at(1));
        person.since = optionalOf<std::string>(entry.at(2));
        action->roster.push_back(std::move(person));
      }
      break;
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

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Reads the journal's lines into `contents`; the number of the first line
// that is not a journal line, 0 when all are.
size_t readLines(const std::string& bytes, JournalContents& contents,
                 std::string& why) {
  std::vector<std::shared_ptr<MusterAction>> actions;
  std::map<std::array<unsigned char, 16>, Muster> musters;
  size_t number = 0;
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
          if (muster == musters.end() || !muster->second.apply(*action)) {
            why = "an action its muster cannot take";
            return number;
          }
        }
        actions.push_back(std::move(action));
      } else if (json.contains("stored")) {
        contents.storedThrough = std::max(
            contents.storedThrough, json.at("stored").get<std::uint64_t>());
      } else if (json.contains("next")) {
        contents.nextId =
            std::max(contents.nextId, json.at("next").get<long long>());
        contents.lastSeq =
            std::max(contents.lastSeq, json.at("seq").get<std::uint64_t>());
      } else if (json.contains("renumber")) {
        const long long from = json.at("renumber").get<long long>();
        const long long to = json.at("to").get<long long>();
        Muster* renamed = nullptr;
        for (auto& [key, muster] : musters)
          if (muster.id() == from) renamed = &muster;
        if (!renamed || to < 1) {
          why = "it renumbers a muster it does not hold";
          return number;
        }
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
  for (const auto& [key, muster] : musters)
    contents.nextId = std::max(contents.nextId, muster.id() + 1);
  contents.actions.assign(actions.begin(), actions.end());
  return 0;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<JournalFile> openJournal(const std::string& dir,
                                       JournalContents& contents,
                                       std::string& warning,
                                       std::string& error) {
  const std::string where = "the state folder " + dir;
  struct stat folderStat {};
  if (stat(dir.c_str(), &folderStat) != 0) {
    error = where + " cannot be used: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(folderStat.st_mode)) {
    error = where + " is not a folder";
    return std::nullopt;
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    error = where + " is not writable: " + std::strerror(errno);
    return std::nullopt;
  }
  JournalFile file;
  file.path = dir + "/" + kJournalName;
  file.folder = Descriptor(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (file.folder.get() < 0) {
    error = where + " cannot be opened: " + std::strerror(errno);
    return std::nullopt;
  }
  if (flock(file.folder.get(), LOCK_EX | LOCK_NB) != 0) {
    error = where + " is in use by another board (or cannot be locked: " +
            std::strerror(errno) + ")";
    return std::nullopt;
  }
  file.file = Descriptor(
      open(file.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (file.file.get() < 0) {
    error = "cannot open " + file.path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat journalStat {};
  if (fstat(file.file.get(), &journalStat) != 0 ||
      !S_ISREG(journalStat.st_mode)) {
    error = file.path + " is not a regular file";
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = pread(file.file.get(), buffer, sizeof buffer,
                            static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + file.path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, size_t(n));
  }
  const size_t whole = bytes.rfind('\n') == std::string::npos
                           ? 0
                           : bytes.rfind('\n') + 1;
  if (whole < bytes.size()) {
    // Written in one write with its line end and synced before the answer:
    // a line without its end was never answered.
    warning = file.path + ": its last line was cut short (" +
              std::to_string(bytes.size() - whole) +
              " bytes, an action never answered); dropped";
    if (ftruncate(file.file.get(), static_cast<off_t>(whole)) != 0 ||
        fdatasync(file.file.get()) != 0) {
      error = "cannot cut " + file.path + " back to its last whole line: " +
              std::strerror(errno);
      return std::nullopt;
    }
    bytes.resize(whole);
  }
  std::string why;
  if (const size_t bad = readLines(bytes, contents, why)) {
    error = file.path + " line " + std::to_string(bad) + ": " + why +
            "; move the file away to start without it";
    return std::nullopt;
  }
  file.size = static_cast<long long>(bytes.size());
  return file;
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

std::string storedLine(std::uint64_t through) {
  return jsonText(Json{{"stored", through}});
}

std::string renumberLine(long long from, long long to) {
  return jsonText(Json{{"renumber", from}, {"to", to}});
}

std::string floorLine(long long nextId, std::uint64_t lastSeq) {
  return jsonText(Json{{"next", nextId}, {"seq", lastSeq}});
}

JournalWriter::JournalWriter(JournalFile file, Report report)
    : file_(std::move(file)),
      report_(std::move(report)),
      thread_([this] { run(); }) {}

JournalWriter::~JournalWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void JournalWriter::append(std::string lines, std::uint64_t through) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({Kind::append, std::move(lines), through});
  }
  wake_.notify_one();
}

void JournalWriter::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({Kind::resume, {}, 0});
  }
  wake_.notify_one();
}

void JournalWriter::replace(std::string content) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({Kind::replace, std::move(content), 0});
  }
  wake_.notify_one();
}

void JournalWriter::run() {
  for (;;) {
    std::deque<Item> items;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      items.swap(queue_);
    }
    std::string text;
    std::uint64_t through = 0;
    const auto flush = [&] {
      if (text.empty()) return;
      JournalReport report;
      report.through = through;
      if (broken_) {
        report.ok = false;
        report.error = "the journal " + file_.path + " cannot be written";
      } else {
        report.ok = write(text, through > 0, report.error);
        if (!report.ok) dropping_ = true;
      }
      if (through > 0 || !report.ok) report_(std::move(report));
      text.clear();
      through = 0;
    };
    for (Item& item : items) {
      switch (item.kind) {
        case Kind::append:
          if (dropping_) break;
          text += item.text;
          through = std::max(through, item.through);
          break;
        case Kind::resume:
          flush();
          dropping_ = false;
          break;
        case Kind::replace:
          flush();
          if (!dropping_ && !broken_) rewrite(item.text);
          break;
      }
    }
    flush();
  }
}

bool JournalWriter::write(const std::string& text, bool sync,
                          std::string& error) {
  const int fd = file_.file.get();
  if (writeAll(fd, text.data(), text.size()) && (!sync || fdatasync(fd) == 0)) {
    file_.size += static_cast<long long>(text.size());
    return true;
  }
  error = "cannot write the journal " + file_.path + ": " +
          std::strerror(errno);
  // What went in of the lines goes out again: the board answers them as
  // failed, so a restart must not find them.
  if (ftruncate(fd, static_cast<off_t>(file_.size)) != 0 || fdatasync(fd) != 0)
    broken_ = true;
  return false;
}

void JournalWriter::rewrite(const std::string& content) {
  const std::string fresh = file_.path + ".new";
  Descriptor out(
      open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const bool written = out.get() >= 0 &&
                       writeAll(out.get(), content.data(), content.size()) &&
                       fsync(out.get()) == 0;
  out = Descriptor();
  if (!written || rename(fresh.c_str(), file_.path.c_str()) != 0) {
    // The old journal stays, whole: it only keeps growing.
    unlink(fresh.c_str());
    std::fprintf(stderr, "intercom-board: cannot shorten %s: %s\n",
                 file_.path.c_str(), std::strerror(errno));
    return;
  }
  fsync(file_.folder.get());
  Descriptor reopened(
      open(file_.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC, 0600));
  if (reopened.get() < 0) {
    broken_ = true;
    return;
  }
  file_.file = std::move(reopened);
  file_.size = static_cast<long long>(content.size());
}

}  // namespace intercom::board
