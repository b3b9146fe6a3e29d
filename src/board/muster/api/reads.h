// What the API reads: the musters the board holds, and from the database
// those it does not (a closed muster it let go, the list of them all). The
// store's thread is given the number of the ask only: who waits for it
// stays on the I/O thread. A caller has a few reads of the database under
// way at most; past that a read is answered 503 at once, so that one
// viewer's reads cannot fill the store's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/asks.h"
#include "common/caller.h"
#include "http/reply.h"
#include "muster/ledger/later.h"
#include "muster/ledger/ledger.h"

namespace intercom::board {

class MusterReads {
 public:
  MusterReads(boost::asio::any_io_executor io, Ledger& ledger);

  // GET /api/musters/current
  void current(Done done);
  // GET /api/musters/N, and its report.csv
  void show(long long id, bool csv, const Caller& caller, Done done);
  // GET /api/musters
  void list(const std::string& query, const Caller& caller, Done done);
  // A muster the board does not hold, from the database, for `then`; a 503
  // when the database cannot be read, or `caller` has its share under way.
  using Then = std::function<void(Done, std::optional<Muster>)>;
  void fromDatabase(long long id, const Caller& caller, Then then, Done done);

  // Reads of the database one caller may have under way.
  static constexpr size_t kReadsPerCaller = 4;

 private:
  // Counts a read of `caller`'s; false, with the 503 given, past its share.
  bool admit(const Caller& caller, Done& done);
  // What a read's answer does first, whoever still waits for it.
  void finished(const std::string& who);
  // A read of `who`'s is back: its place is free again, and the answer is
  // due unless the viewer left; none either when the database could not be
  // read, which has been answered 503.
  std::optional<Done> returned(std::uint64_t ask, const std::string& who,
                               bool ok);

  Later later_;
  Ledger& ledger_;
  Asks<Done> asks_;
  std::map<std::string, size_t> underWay_;  // by user
};

}  // namespace intercom::board
