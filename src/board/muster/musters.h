// The roll calls (musters) on the I/O thread: the API, the musters the board
// holds, and their events. A write is taken at once against what the board
// holds and answered once it is safe: in the journal (on disk) when the
// board has one, else in the database; muster/ledger/ledger.h has its path
// step by step. Everything here lives on the I/O thread; the journal's
// writer and the store have threads of their own and are told what to do,
// never given what answers a viewer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/api_handler.h"
#include "http/event.h"
#include "muster/api/api.h"
#include "muster/api/reads.h"
#include "muster/api/requests.h"
#include "muster/ledger/ledger.h"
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
    // How long a write may wait for a database that refuses it before the
    // board says so (/healthz 503, standard error): thirty tries, well past
    // a node's failover or a server's restart, well short of a drill.
    std::chrono::milliseconds stuckAfter{30000};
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
  EventPtr openingEvent() const;

  // The writes the database has not taken yet.
  ApiBacklog backlog();

 private:
  // The parts, each of one job; the ledger, which holds the threads, last
  // to go.
  Ledger ledger_;
  MusterReads reads_;
  MusterRequests requests_;
  MusterApi api_;
};

}  // namespace intercom::board
