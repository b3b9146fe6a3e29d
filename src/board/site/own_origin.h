// Whether a POST comes from this board's own page. Browsers name the page
// that sent a POST in Origin ("null" when they will not say); one from any
// other page is refused, the login's included. A script's POST names none,
// and is let through to its credentials.
#pragma once

#include "http/request_fields.h"

namespace intercom::board {

// `tls`: the board's own scheme is https. `thisMachineOnly`: the board has
// no logins, so a write must also name this machine in its Host.
bool fromOwnOrigin(const Request& request, bool tls, bool thisMachineOnly);

}  // namespace intercom::board
