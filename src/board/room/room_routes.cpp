/*
 * Answers the requests for the room, the exits and the occupancy, each through the caller's Done.
 * The live answers are texts already made in the snapshot, except an exits list of another length,
 * which is built on request. A past room goes a longer way: its Done waits under a number in
 * waiting_ while the history reader works, and toIoThread_ brings the result back to
 * historyAnswered, which finds the Done by that number.
 */
#include "room/room_routes.h"

#include <stdexcept>

#include "common/iso_time.h"
#include "http/query.h"
#include "room/documents.h"

namespace intercom::board {

namespace {

using namespace std::chrono_literals;

Reply snapshotBody(const std::shared_ptr<const Snapshot>& snapshot,
                   const std::string Snapshot::*member) {
  if (!snapshot)
    return jsonError(http::status::service_unavailable,
                     "the database has not been read yet");
  Reply reply;
  // The reply shares ownership of the snapshot, so this text lasts as long as the reply does, even
  // after a newer poll has replaced the snapshot.
  reply.body = (*snapshot).*member;
  reply.keep = snapshot;
  return reply;
}

}  // namespace

RoomRoutes::RoomRoutes(HistoryReader* history, ToIoThread toIoThread)
    : history_(history), toIoThread_(std::move(toIoThread)) {
  if (history_ && !toIoThread_)
    throw std::invalid_argument("a history reader needs a way back");
}

void RoomRoutes::room(const std::shared_ptr<const Snapshot>& snapshot,
                      const std::string& query, Done done) {
  // roomAt either returns a reply and leaves done set, or keeps done for later and empties it. A
  // done still set therefore means that the reply is to be sent now.
  if (auto at = queryParameter(query, "at")) {
    Reply reply = roomAt(*at, done);
    if (done) done(std::move(reply));
    return;
  }
  done(snapshotBody(snapshot, &Snapshot::room));
}

void RoomRoutes::exits(const std::shared_ptr<const Snapshot>& snapshot,
                       const std::string& query, Done done) {
  const auto limit =
      countParameter(queryParameter(query, "limit"), kDefaultExits, kMaxExits);
  if (!limit)
    return done(jsonError(http::status::bad_request,
                          "limit is a whole number from 1 to 1000"));
  // With limit=50 the text made with the snapshot serves; limit=20 builds a new document below. A
  // null snapshot has to leave here too, with the 503 of snapshotBody, since the last statement
  // dereferences it.
  if (!snapshot || *limit == kDefaultExits)
    return done(snapshotBody(snapshot, &Snapshot::exitsDefault));
  done(textReply(http::status::ok,
                 exitsDocument(snapshot->asOf, snapshot->lists->exits, *limit)));
}

void RoomRoutes::occupancy(const std::shared_ptr<const Snapshot>& snapshot,
                           Done done) {
  if (snapshot && !snapshot->historyMissing.empty()) {
    Reply reply = snapshotBody(snapshot, &Snapshot::historyMissing);
    reply.status = http::status::service_unavailable;
    return done(std::move(reply));
  }
  done(snapshotBody(snapshot, &Snapshot::occupancy));
}

// Empties `done` when the answer comes later, from the history reader.
Reply RoomRoutes::roomAt(const std::string& at, Done& done) {
  const std::optional<std::string> instant = databaseFromIso(at);
  if (!instant)
    return jsonError(http::status::bad_request,
                     "at is an ISO-8601 instant with its zone, e.g. "
                     "2026-12-15T14:00:00Z");
  if (!history_)
    return jsonError(http::status::service_unavailable,
                     "this board reads no past rooms");
  const std::uint64_t ask = waiting_.wait(std::move(done));
  // A moved-from function may still test as set, and room() would then answer twice.
  done = nullptr;
  // The reader's thread keeps its own way back: it may answer after this
  // is gone, when the I/O thread has stopped and runs nothing more.
  const bool queued = history_->submit(
      *instant, [this, ask, toIoThread = toIoThread_](HistoryAnswer found) {
        toIoThread([this, ask, found = std::move(found)]() mutable {
          historyAnswered(ask, std::move(found));
        });
      });
  // The answer comes back by way of the I/O thread, so never before this.
  if (queued) return {};
  // The reader did not take the ask, so the Done comes back out of waiting_ for room() to send the
  // 503 itself.
  done = std::move(*waiting_.take(ask));
  Reply busy = jsonError(http::status::service_unavailable,
                         "too many history reads waiting; try again");
  busy.retryAfter = 1s;
  return busy;
}

void RoomRoutes::historyAnswered(std::uint64_t ask, HistoryAnswer found) {
  std::optional<Done> waiting = waiting_.take(ask);
  if (!waiting) return;
  Done done = std::move(*waiting);
  if (found.body)
    done(textReply(http::status::ok, std::move(*found.body)));
  else if (!found.missing.empty())
    done(textReply(http::status::service_unavailable,
                   std::move(found.missing)));
  else
    done(jsonError(http::status::service_unavailable,
                   "the database cannot be read"));
}

}  // namespace intercom::board
