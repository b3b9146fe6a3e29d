// The musters' writes as marshals send them: each body checked, and the
// action it asks for made and handed to the ledger.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/caller.h"
#include "http/reply.h"
#include "muster/api/reads.h"
#include "muster/ledger/ledger.h"
#include "room/snapshot.h"

namespace intercom::board {

class MusterRequests {
 public:
  // The board's last good read of the room; null before the first.
  using Roster = std::function<std::shared_ptr<const Snapshot>()>;

  MusterRequests(Ledger& ledger, MusterReads& reads, Roster roster);

  // POST /api/musters
  void start(const std::string& body, const Caller& caller, Done done);
  // POST /api/musters/N/marks, /people and /close
  void change(ActionType type, long long id, const std::string& body,
              const Caller& caller, Done done);

 private:
  MusterAction newAction(ActionType type, const Muster& muster,
                         const Caller& caller);

  Ledger& ledger_;
  MusterReads& reads_;
  Roster roster_;
};

}  // namespace intercom::board
