/*
 * Answers reads of musters from the ledger's shown book first, and from the database when the
 * board does not hold the muster. A database read goes through admit(), which takes one of the
 * caller's places, then leaves the Done in asks_ under a number and hands the store a callback.
 * That callback posts back through later_, and returned() frees the place and fetches the Done
 * again. The list differs: it goes to the database even for musters the board holds, and lays the
 * board's own over the rows.
 */
#include "muster/api/reads.h"

#include <algorithm>
#include <vector>

#include "http/query.h"

namespace intercom::board {

namespace {

constexpr size_t kDefaultList = 50;
// The 400 in list() spells this number out, so the two change together.
constexpr size_t kMaxList = 1000;

}  // namespace

MusterReads::MusterReads(boost::asio::any_io_executor io, Ledger& ledger)
    : later_(std::move(io)), ledger_(ledger) {}

void MusterReads::current(Done done) {
  if (const Muster* open = ledger_.shown().openMuster())
    return done(
        sharedReply(http::status::ok, ledger_.events().document(*open)));
  // Until the database has been read once, having no open muster here proves nothing, so the
  // answer is 503 and not 404.
  if (!ledger_.recovery().everCurrent())
    return done(jsonError(http::status::service_unavailable,
                          "the database has not been read yet"));
  done(jsonError(http::status::not_found, "no muster is open"));
}

bool MusterReads::admit(const Caller& caller, Done& done) {
  // A new user starts from a count of 0. The fourth read raises it to 4 and a fifth is refused.
  // `done` is used up only on a refusal, so after true the caller can still move it.
  size_t& count = underWay_[caller.user];
  if (count >= kReadsPerCaller) {
    done(jsonError(http::status::service_unavailable,
                   "this user has " + std::to_string(kReadsPerCaller) +
                       " reads of the musters under way already; try "
                       "again once they are answered"));
    return false;
  }
  ++count;
  return true;
}

std::optional<Done> MusterReads::returned(std::uint64_t ask,
                                          const std::string& who, bool ok) {
  // Comes first, whether or not the ask is still waited for: a viewer who left would otherwise
  // keep a place for good.
  finished(who);
  std::optional<Done> done = asks_.take(ask);
  if (done && !ok) {
    (*done)(jsonError(http::status::service_unavailable,
                      "the database cannot be read now"));
    return std::nullopt;
  }
  return done;
}

void MusterReads::finished(const std::string& who) {
  const auto found = underWay_.find(who);
  // Users with nothing under way are dropped, so the map does not grow with everyone who ever
  // asked.
  if (found != underWay_.end() && --found->second == 0) underWay_.erase(found);
}

void MusterReads::show(long long id, bool csv, const Caller& caller,
                       Done done) {
  const auto reply = [csv](const Muster& muster,
                           std::shared_ptr<const std::string> document) {
    if (!csv) return sharedReply(http::status::ok, std::move(document));
    Reply reply = textReply(http::status::ok, muster.csv());
    reply.type = "text/csv; charset=utf-8; header=present";
    reply.attachment = "chamada-" + std::to_string(muster.id()) + ".csv";
    return reply;
  };
  if (const Muster* muster = ledger_.shown().byId(id)) {
    if (!csv)
      return done(
          sharedReply(http::status::ok, ledger_.events().document(*muster)));
    return done(reply(*muster, nullptr));
  }
  // `reply` goes along by copy, since it is used after show() has returned.
  fromDatabase(
      id, caller,
      [reply, csv](Done done, std::optional<Muster> found) {
        if (!found)
          return done(jsonError(http::status::not_found, "no such muster"));
        done(reply(*found, csv ? nullptr
                               : std::make_shared<const std::string>(
                                     found->document(0))));
      },
      std::move(done));
}

void MusterReads::fromDatabase(long long id, const Caller& caller, Then then,
                               Done done) {
  if (!admit(caller, done)) return;
  const std::uint64_t ask = asks_.wait(std::move(done));
  // The callback carries `this` but does not use it on the store's thread: only the posted task
  // does, and later_ drops that once this object is gone.
  ledger_.store().readMuster(id, [this, ask, who = caller.user,
                                  then = std::move(then),
                                  post = later_.poster()](
                                     MusterStore::MusterRead read) mutable {
    post([this, ask, who = std::move(who), then = std::move(then),
          read = std::move(read)]() mutable {
      std::optional<Done> done = returned(ask, who, read.ok);
      // For a number with no actions rebuild() gives nothing, which `then` takes as no such
      // muster.
      if (done) then(std::move(*done), rebuild(std::move(read.actions)));
    });
  });
}

void MusterReads::list(const std::string& query, const Caller& caller,
                       Done done) {
  const std::optional<size_t> limit =
      countParameter(queryParameter(query, "limit"), kDefaultList, kMaxList);
  if (!limit)
    return done(jsonError(http::status::bad_request,
                          "limit is a whole number from 1 to 1000"));
  if (!admit(caller, done)) return;
  const std::uint64_t ask = asks_.wait(std::move(done));
  ledger_.store().list(
      *limit, [this, ask, limit = *limit, who = caller.user,
               post = later_.poster()](MusterStore::ListRead read) mutable {
        post([this, ask, limit, who = std::move(who),
              read = std::move(read)] {
          std::optional<Done> done = returned(ask, who, read.ok);
          if (!done) return;
          // What the board holds is newer than what the database has of it.
          const Book& shown = ledger_.shown();
          std::vector<std::pair<long long, std::string>> items;
          for (const MusterListRow& row : read.rows)
            if (!shown.byId(row.id))
              items.emplace_back(row.id,
                                 musterListItem(row.id, row.kind, row.startedAt,
                                                row.closedAt, row.counts));
          // Held musters join whatever their number, so there can be more than `limit` items until
          // the cut below. With limit 2, rows 9 and 8 read, and 9 and 10 held, the items are 8, 9
          // and 10, sorted to 10, 9, 8 and cut to 10, 9.
          for (const auto& [key, muster] : shown.musters)
            items.emplace_back(muster.id(), muster.listItem());
          std::stable_sort(
              items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
          if (items.size() > limit) items.resize(limit);
          std::string body = "{\"musters\":[";
          for (size_t i = 0; i < items.size(); ++i)
            body += (i > 0 ? "," : "") + items[i].second;
          (*done)(textReply(http::status::ok, body + "]}"));
        });
      });
}

}  // namespace intercom::board
