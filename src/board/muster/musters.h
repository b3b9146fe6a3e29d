// The roll calls (musters) on the I/O thread: the API, the musters the board
// holds, and their events. A write is taken at once against what the board
// holds and answered once it is safe: in the journal (on disk) when the
// board has one, else in the database. The database gets the journal's
// actions in order, whenever it is there; `pending` says how many it still
// lacks. Everything here lives on the I/O thread; the journal's writer and
// the store have threads of their own and are told what to do, never given
// what answers a viewer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "site/api_handler.h"
#include "http/event.h"
#include "muster/muster.h"
#include "muster/muster_journal.h"
#include "muster/muster_store.h"
#include "room/snapshot.h"

namespace intercom::board {

class Musters {
 public:

  // The board's last good read of the room; null before the first.
  using Roster = std::function<std::shared_ptr<const Snapshot>()>;
  // An event for every stream; a stream that still has an older one of the
  // same muster waiting gets this one instead.
  using Announce =
      std::function<void(long long tag, EventPtr)>;

  struct Options {
    // A muster's event goes out at most this often, with every change
    // since: a thousand marks a second cost a thousand streams a few
    // documents, not a thousand.
    std::chrono::milliseconds eventEvery{250};
    // How often the database is tried again while it does not answer.
    std::chrono::milliseconds retryEvery{1000};
  };

  // Without `journal` the board keeps none: a write is answered once the
  // database holds it, and 503 while the database does not answer.
  Musters(boost::asio::any_io_executor io, core::ConnectionSettings db,
          std::optional<JournalFile> journal, JournalContents contents,
          Roster roster, Announce announce, Options options);
  Musters(boost::asio::any_io_executor io, core::ConnectionSettings db,
          std::optional<JournalFile> journal, JournalContents contents,
          Roster roster, Announce announce)
      : Musters(std::move(io), std::move(db), std::move(journal),
                std::move(contents), std::move(roster), std::move(announce),
                Options()) {}
  ~Musters();
  Musters(const Musters&) = delete;
  Musters& operator=(const Musters&) = delete;

  // The ApiHandler: /api/musters and below.
  bool handle(http::verb method, const std::string& path,
              const std::string& query, std::string body, const Caller& caller,
              Done done);

  // The open muster's event, for a stream that opens; null when none.
  EventPtr openingEvent() const { return opening_; }

 private:
  using KeyBytes = std::array<unsigned char, 16>;
  // Musters by their start's key: the number may change once the database
  // is reached (see MusterStore::Events::renumbered).
  struct Book {
    std::map<KeyBytes, Muster> musters;
    std::optional<KeyBytes> open;
    Muster* byId(long long id);
    Muster* openMuster();
  };
  struct Tentative {
    ActionPtr action;
    Done done;
    http::status status;
  };

  void start(const std::string& body, const Caller& caller, Done done);
  void change(ActionType type, long long id, const std::string& body,
              const Caller& caller, Done done);
  void show(long long id, bool csv, Done done);
  void list(const std::string& query, Done done);
  // Answers from the database a muster this board does not hold.
  void fromDatabase(long long id,
                    std::function<void(Done, std::optional<Muster>)> then,
                    Done done);
  // False, with the 503 given, when no write can be made safe now.
  bool writable(Done& done);
  MusterAction newAction(ActionType type, const Muster& muster,
                         const Caller& caller);
  void submit(MusterAction action, Done done, http::status status);

  // From the journal's writer and the store, by way of the I/O thread.
  void safe(std::uint64_t through);
  void takeBack(const std::string& why);
  void stored(std::uint64_t through);
  void renumbered(const core::WriteKey& key, long long id);
  void recover();

  void restore(const JournalContents& contents);
  void apply(Book& book, const MusterAction& action);
  std::optional<Muster> rebuild(std::vector<MusterAction> actions) const;
  size_t pending(const KeyBytes& key) const;
  std::shared_ptr<const std::string> documentOf(const Muster& muster);
  Reply documentReply(http::status status, const Muster& muster);
  void changed(const Muster& muster);
  void announce();
  void compactWhenIdle();
  // Runs `task` on the I/O thread unless this object is gone by then.
  void later(std::function<void()> task);

  boost::asio::any_io_executor io_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  Roster roster_;
  Announce announce_;
  Options options_;
  std::unique_ptr<JournalWriter> journal_;
  std::unique_ptr<MusterStore> store_;

  Book committed_;  // what is safe, and what the API shows
  Book working_;    // that and what waits to be made safe
  std::deque<Tentative> tentative_;
  std::map<std::uint64_t, KeyBytes> unstored_;  // safe, not in the database
  std::map<KeyBytes, size_t> pendingByKey_;
  std::map<KeyBytes, long long> renamed_;  // numbers the database gave
  std::uint64_t seq_ = 0;
  long long nextId_ = 1;
  size_t journaled_ = 0;  // actions in the journal since it was last shortened
  // Without a journal: whether what the board holds is what the database
  // holds (false at start and after a write the database may or may not
  // have taken, until it has been read).
  bool databaseRead_ = false;
  bool everRead_ = false;
  bool recovering_ = false;
  std::deque<std::function<void()>> waitingForRead_;

  // Who waits for the store to read, by the number of the ask: the store's
  // thread is given the number only.
  std::map<std::uint64_t, Done> waiting_;
  std::uint64_t asks_ = 0;

  std::map<KeyBytes, std::shared_ptr<const std::string>> documents_;
  std::set<KeyBytes> dirty_;
  EventPtr opening_;
  boost::asio::steady_timer eventTimer_;
  bool eventDue_ = false;
  std::chrono::steady_clock::time_point lastEvent_;
  boost::asio::steady_timer retryTimer_;
};

}  // namespace intercom::board
