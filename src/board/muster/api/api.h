// The musters' API, /api/musters and below, answered from a table of
// routes. A muster's number in the path is checked before anything else of
// it: "/api/musters/abc/marks" is no such muster, whatever the method.
#pragma once

#include <functional>
#include <string>

#include "common/caller.h"
#include "http/reply.h"
#include "http/router.h"
#include "muster/api/reads.h"
#include "muster/api/requests.h"
#include "muster/ledger/ledger.h"

namespace intercom::board {

class MusterApi {
 public:
  MusterApi(Ledger& ledger, MusterRequests& requests, MusterReads& reads);

  // An ApiHandler (see site/api_handler.h).
  bool handle(http::verb method, const std::string& path,
              const std::string& query, std::string body, const Caller& caller,
              Done done);

 private:
  struct Asked {
    long long muster = 0;  // the one the path names; 0 when none
    const std::string& query;
    const std::string& body;
    const Caller& caller;
  };
  using Handler = std::function<void(const Asked&, Done)>;

  Ledger& ledger_;
  Router<Handler> routes_;
};

}  // namespace intercom::board
