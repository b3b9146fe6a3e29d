/*
 * Builds the ledger, the reads, the requests and the API on one another and passes calls on: a
 * request to the API, an opening stream to the ledger, the backlog to the ledger's store.
 */
#include "muster/musters.h"

namespace intercom::board {

// ledger_ must stay declared first: members are built in declaration order, and the other three
// are given it.
Musters::Musters(boost::asio::any_io_executor io, core::ConnectionSettings db,
                 std::optional<JournalFile> journal, JournalContents contents,
                 Roster roster, Announce announce, Options options)
    : ledger_(io, std::move(db), std::move(journal), contents,
              std::move(announce), options.eventEvery, options.retryEvery,
              options.stuckAfter),
      reads_(io, ledger_),
      requests_(ledger_, reads_, std::move(roster)),
      api_(ledger_, requests_, reads_) {}

Musters::~Musters() = default;

bool Musters::handle(http::verb method, const std::string& path,
                     const std::string& query, std::string body,
                     const Caller& caller, Done done) {
  return api_.handle(method, path, query, std::move(body), caller,
                     std::move(done));
}

EventPtr Musters::openingEvent() const { return ledger_.opening(); }

ApiBacklog Musters::backlog() {
  const MusterStore::Backlog backlog = ledger_.store().backlog();
  ApiBacklog answer;
  answer.writes = backlog.writes;
  // Aged on the steady clock, so a change of the wall clock does not bend it: failing since 1500
  // ms ago gives 1.5.
  if (backlog.failingSince) {
    const auto age = std::chrono::steady_clock::now() - *backlog.failingSince;
    answer.failingSeconds = std::chrono::duration<double>(age).count();
  }
  answer.stuck = backlog.stuck;
  return answer;
}

}  // namespace intercom::board
