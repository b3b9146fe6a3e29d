// The headers every response of the board carries (what the browser may
// load, frame and send where), and those its reply's kind asks for.
#pragma once

#include <boost/beast/http/fields.hpp>

#include "http/reply.h"

namespace intercom::board {

// `tls`: the board is served over TLS, and says so for the next visits; so
// does a reply the browser gets over https from a proxy (Reply::https).
void setReplyHeaders(boost::beast::http::fields& fields, const Reply& reply,
                     bool tls);

}  // namespace intercom::board
