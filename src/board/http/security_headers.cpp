#include "http/security_headers.h"

#include <string>

namespace intercom::board {

void setReplyHeaders(http::fields& fields, const Reply& reply, bool tls) {
  fields.set("Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; "
             "img-src 'self'; connect-src 'self'; base-uri 'none'; "
             "form-action 'self'; frame-ancestors 'none'");
  fields.set("X-Content-Type-Options", "nosniff");
  // Same-origin: a form's POST still names its origin; with no-referrer
  // Chromium sends "Origin: null", which is refused.
  fields.set("Referrer-Policy", "same-origin");
  fields.set("X-Frame-Options", "DENY");
  if (tls || reply.https)
    fields.set(http::field::strict_transport_security, "max-age=31536000");
  if (reply.stream) {
    // A proxy passes each event on as it comes (nginx buffers a whole
    // answer unless told), and leaves it as it is: one that recompresses
    // or converts would hold events back for a fuller block.
    fields.set(http::field::cache_control, "no-store, no-transform");
    fields.set("X-Accel-Buffering", "no");
  } else {
    fields.set(http::field::cache_control,
               reply.data ? "no-store" : "no-cache");
  }
  fields.set(http::field::content_type, reply.type);
  if (reply.askLogin)
    fields.set(http::field::www_authenticate,
               "Basic realm=\"intercom board\", charset=\"UTF-8\"");
  if (reply.retryAfter.count() > 0)
    fields.set(http::field::retry_after,
               std::to_string(reply.retryAfter.count()));
  if (reply.status == http::status::method_not_allowed)
    fields.set(http::field::allow, reply.allow);
  if (!reply.location.empty())
    fields.set(http::field::location, reply.location);
  if (!reply.cookie.empty()) fields.set(http::field::set_cookie, reply.cookie);
  if (!reply.attachment.empty())
    fields.set(http::field::content_disposition,
               "attachment; filename=\"" + reply.attachment + "\"");
}

}  // namespace intercom::board
