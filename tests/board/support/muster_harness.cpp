/*
 * Drives Musters directly, with no HTTP server, on an io_context that advances only while the test
 * runs it. Requests go in through send or call, replies fill shared Answer objects, and published
 * events are parsed into `events` with their arrival time. Handlers posted to io_ run on the
 * test's thread inside runUntil, runFor or close, so nothing is answered from io_ between those
 * calls. open and close can be repeated to play a restart over the same state folder.
 */
#include "muster_harness.h"

#include <gtest/gtest.h>

#include <thread>

using intercom::board::Caller;
using intercom::board::EventPtr;
using intercom::board::JournalContents;
using intercom::board::JournalFile;
using intercom::board::Musters;
using intercom::board::openJournal;
using intercom::board::Reply;
using intercom::board::RoomLists;
using intercom::board::RoomPerson;
using intercom::board::Snapshot;
using intercom::core::ConnectionSettings;

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

ServerSettings::ServerSettings(const PrivateServer& server)
    : options_("[client]\nport=" + std::to_string(server.port()) + "\n") {}

ConnectionSettings ServerSettings::settings() const {
  ConnectionSettings settings;
  settings.mainDbName = "meubanco";
  settings.optionFile = options_.path();
  settings.failureLogFile = kNoFailureLog;
  settings.connectTimeout = settings.readTimeout = settings.writeTimeout = 5;
  return settings;
}

// work_ keeps io_ from running out of work between calls; an io_context that has run dry returns
// from run_for at once until it is restarted.
MusterHarness::MusterHarness(ConnectionSettings db, std::string stateDir,
                             Musters::Options options)
    : db_(std::move(db)),
      stateDir_(std::move(stateDir)),
      options_(options),
      work_(io_.get_executor()) {
  open();
}

MusterHarness::~MusterHarness() {
  close();
  work_.reset();
}

void MusterHarness::open() {
  // The old Musters goes first, so its journal is released before the same folder is opened again.
  close();
  std::optional<JournalFile> journal;
  JournalContents contents;
  warning_.clear();
  if (!stateDir_.empty()) {
    std::string error;
    journal = openJournal(stateDir_, contents, warning_, error);
    if (!journal) {
      ADD_FAILURE() << "the journal did not open: " << error;
      // musters_ stays null, and send then returns answers whose status remains 0.
      return;
    }
  }
  // The room is read through a lambda, so a later setRoom takes effect without reopening. Without
  // a state folder the journal is an empty optional.
  musters_ = std::make_unique<Musters>(
      io_.get_executor(), db_, std::move(journal), std::move(contents),
      [this] { return room_; },
      [this](long long tag, EventPtr event) {
        const std::string prefix = "event: muster\ndata: ";
        const std::string& text = event->text();
        EXPECT_EQ(text.rfind(prefix, 0), 0u);
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
        // The event's closing blank line is still in the parsed text, as JSON allows trailing
        // whitespace. Malformed data is stored as a discarded value instead of throwing.
        events.push_back(
            {tag,
             nlohmann::json::parse(text.substr(prefix.size()), nullptr, false),
             Clock::now()});
      },
      options_);
}

void MusterHarness::close() {
  musters_.reset();
  // What the threads posted before they stopped finds the handler gone.
  io_.poll();
}

std::shared_ptr<Answer> MusterHarness::send(boost::beast::http::verb method,
                                            const std::string& target,
                                            const std::string& body,
                                            const Caller& caller) {
  // Shared with the callback, since the reply may come long after this returns; a status of 0
  // means not answered yet.
  auto answer = std::make_shared<Answer>();
  if (!musters_) return answer;
  // "/a?b=1" splits into "/a" and "b=1"; without a '?' the whole target is the path and the query
  // is empty.
  const size_t question = target.find('?');
  const bool taken = musters_->handle(
      method, target.substr(0, question),
      question == std::string::npos ? "" : target.substr(question + 1), body,
      caller, [this, answer](Reply reply) {
        // Numbered across all requests of the harness, so a test can tell which of several waiting
        // ones was answered first.
        answer->order = ++answered_;
        answer->body = std::string(reply.body);
        answer->type = reply.type;
        answer->attachment = reply.attachment;
        answer->allow = reply.allow;
        answer->status = static_cast<int>(reply.status);
      });
  EXPECT_TRUE(taken) << target;
  return answer;
}

Answer MusterHarness::call(boost::beast::http::verb method,
                           const std::string& target, const std::string& body,
                           const Caller& caller) {
  const std::shared_ptr<Answer> answer = send(method, target, body, caller);
  // On a timeout the caller gets a blank Answer; a reply that comes later goes to the shared one,
  // unseen.
  if (!runUntil([&] { return answer->status != 0; })) return Answer();
  return *answer;
}

bool MusterHarness::runUntil(const std::function<bool()>& done,
                             double seconds) {
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  // The condition is tested before the deadline, so one that already holds succeeds even with no
  // time left. The 5 ms slices bound how late a change is noticed.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    io_.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

void MusterHarness::runFor(double seconds) {
  // A condition that never holds makes this run for the full time; the false it returns is
  // expected.
  runUntil([] { return false; }, seconds);
}

void MusterHarness::setRoom(std::vector<RoomPerson> people, std::string asOf) {
  auto lists = std::make_shared<RoomLists>();
  lists->people = std::move(people);
  // Counted from the moved-to list, as `people` has been emptied into it.
  lists->inRoom = lists->people.size();
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->lists = std::move(lists);
  snapshot->asOf = std::move(asOf);
  // Replaces the snapshot as a whole, so anyone still holding the previous one keeps it unchanged.
  room_ = std::move(snapshot);
}
