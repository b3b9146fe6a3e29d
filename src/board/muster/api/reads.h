// What the API reads: the musters the board holds, and from the database
// those it does not (a closed muster it let go, the list of them all). The
// store's thread is given the number of the ask only: who waits for it
// stays on the I/O thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/asks.h"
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
  void show(long long id, bool csv, Done done);
  // GET /api/musters
  void list(const std::string& query, Done done);
  // A muster the board does not hold, from the database, for `then`; a 503
  // when the database cannot be read.
  using Then = std::function<void(Done, std::optional<Muster>)>;
  void fromDatabase(long long id, Then then, Done done);

 private:
  Later later_;
  Ledger& ledger_;
  Asks<Done> asks_;
};

}  // namespace intercom::board
