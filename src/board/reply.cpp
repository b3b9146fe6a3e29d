/*
 * Builds a reply that shares ownership of its own body text.
 */
#include "reply.h"

namespace intercom::board {

Reply textReply(boost::beast::http::status status, std::string body,
                const char* type) {
  auto owned = std::make_shared<const std::string>(std::move(body));
  Reply reply;
  reply.status = status;
  reply.type = type;
  // The view stays valid because moving the pointer into keep does not move the string.
  reply.body = *owned;
  reply.keep = std::move(owned);
  return reply;
}

}  // namespace intercom::board
