// What a connection asks of the site it serves: the one door from net/ into
// the board, so that the connections know nothing of what it answers. On
// the I/O thread.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <vector>

#include "http/event.h"
#include "http/reply.h"
#include "http/request_fields.h"
#include "net/admission.h"
#include "net/event_streams.h"

namespace intercom::board {

class Site {
 public:
  // A place for a connection from `peer`; see ConnectionGate::admit.
  virtual Admission admit(const std::string& peer) = 0;
  // The streams a connection's answer may turn into; outlives every
  // connection.
  virtual EventStreams& streams() = 0;
  // Who sent `request` over a connection from `peer` (see client_address.h).
  // What a peer that is no trusted proxy says of the browser's origin
  // (X-Forwarded-Proto, X-Forwarded-Host) is dropped from the request here,
  // before anything reads it.
  virtual std::string clientOf(Request& request,
                               const std::string& peer) const = 0;
  // Answers `request` from `client` (as clientOf tells it) by `done`.
  virtual void handle(Request request, const std::string& client,
                      Done done) = 0;
  // The headers every response carries, and those of its kind.
  virtual void applyHeaders(boost::beast::http::fields& fields,
                            const Reply& reply) const = 0;
  // One more answer of `status`, for the counters.
  virtual void counted(unsigned status) = 0;
  // What a new event stream starts with, each a shared event, so that a
  // thousand streams opening at once deflate each once.
  virtual std::vector<EventPtr> openingEvents() = 0;

 protected:
  ~Site() = default;
};

}  // namespace intercom::board
