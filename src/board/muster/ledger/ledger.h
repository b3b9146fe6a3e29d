// The musters the board holds, and the path of a write. A write is taken at
// once against what the board holds and answered once it is safe: in the
// journal (on disk) when the board has one, else in the database. The
// database gets the journal's actions in order, whenever it is there; a
// muster's `pending` says how many it still lacks. Everything here lives on
// the I/O thread; the journal's writer and the store have threads of their
// own and are told what to do, never given what answers a viewer.
//
// An action's path, a step each (the functions of that name below):
//   take         applied to `working`; handed to the journal, or without
//                one to the store
//   With a journal:
//   onDisk       journalled: safe; applied to `shown`, answered, and handed
//                to the store
//   inDatabase   stored: no longer pending, and the journal says so
//   compact      nothing pending and no muster open: the journal becomes
//                one line
//   Without one:
//   safeInDatabase  stored, which is what makes it safe: applied to `shown`
//                and answered
// A write that fails (journalFailed, storeFailed) takes back all that
// waits: `working` is `shown` again, and each waiting marshal gets a 503.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/reply.h"
#include "muster/ledger/book.h"
#include "muster/ledger/later.h"
#include "muster/ledger/muster_events.h"
#include "muster/ledger/recovery.h"
#include "muster/ledger/unstored.h"
#include "muster/muster_journal.h"
#include "muster/muster_store.h"

namespace intercom::board {

class Ledger {
 public:
  // Without `journal` the board keeps none.
  Ledger(boost::asio::any_io_executor io, core::ConnectionSettings db,
         std::optional<JournalFile> journal, const JournalContents& contents,
         MusterEvents::Announce announce, std::chrono::milliseconds eventEvery,
         std::chrono::milliseconds retryEvery,
         std::chrono::milliseconds stuckAfter);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // What is safe, and what the API shows.
  const Book& shown() const { return committed_; }
  // That and what waits to be made safe: what a new write follows.
  const Book& working() const { return working_; }
  MusterEvents& events() { return events_; }
  EventPtr opening() const { return events_.opening(); }
  Recovery& recovery() { return *recovery_; }
  MusterStore& store() { return *store_; }

  // A new action's place in the board's order, and a new muster's number.
  std::uint64_t nextSeq() { return ++seq_; }
  long long nextId();
  // False, with the 503 given, when no write can be made safe now.
  bool writable(Done& done);

  void take(MusterAction action, Done done, http::status status);

 private:
  struct Tentative {
    ActionPtr action;
    Done done;
    http::status status;
  };

  void onDisk(std::uint64_t through);
  void inDatabase(std::uint64_t through);
  void compact();
  void safeInDatabase(std::uint64_t through);
  void journalFailed(const std::string& why);
  void storeFailed(const std::string& why);

  // What safe and failed writes have in common.
  std::vector<Tentative> commit(std::uint64_t through);
  void answer(std::vector<Tentative>& ready);
  std::deque<Tentative> takeBack();
  static void refuse(std::deque<Tentative>& failed, const std::string& why);

  // The database's say: a muster's own number, and what a read found.
  void renumbered(const core::WriteKey& key, long long id);
  void adopt(MusterStore::Recovery found);

  void restore(const JournalContents& contents);
  // After each round of events: closed musters the database holds whole
  // are no longer held.
  void forgetClosed();

  Later later_;
  Book committed_;
  Book working_;
  std::deque<Tentative> tentative_;
  Unstored unstored_;
  Renumbering renamed_;
  std::uint64_t seq_ = 0;
  long long nextId_ = 1;
  size_t journaled_ = 0;  // actions in the journal since it was last shortened
  MusterEvents events_;
  std::unique_ptr<JournalWriter> journal_;
  std::unique_ptr<MusterStore> store_;
  std::optional<Recovery> recovery_;
};

}  // namespace intercom::board
