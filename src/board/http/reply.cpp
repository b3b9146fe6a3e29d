/*
 * Builds replies whose body is a view into a string that the reply itself keeps alive. The other
 * makers end up in sharedReply, which ties the two together, and then set their own fields.
 */
#include "http/reply.h"

#include "common/json_text.h"

namespace intercom::board {

Reply textReply(http::status status, std::string body, const char* type) {
  Reply reply = sharedReply(
      status, std::make_shared<const std::string>(std::move(body)));
  reply.type = type;
  return reply;
}

Reply sharedReply(http::status status,
                  std::shared_ptr<const std::string> document) {
  Reply reply;
  reply.status = status;
  // The view must be taken before the move below, which leaves document null.
  reply.body = *document;
  reply.keep = std::move(document);
  return reply;
}

Reply jsonError(http::status status, std::string_view why,
                std::optional<long long> id) {
  nlohmann::json body = {{"error", why}};
  if (id) body["id"] = *id;
  return textReply(status, jsonText(body));
}

Reply notAllowed(std::string allow) {
  // allow is still needed for the text here, so it is moved only afterwards.
  Reply reply =
      jsonError(http::status::method_not_allowed, allow + " only");
  reply.allow = std::move(allow);
  return reply;
}

Reply redirect(std::string to) {
  Reply reply = textReply(http::status::see_other, "");
  reply.location = std::move(to);
  return reply;
}

}  // namespace intercom::board
