#include "http/request_fields.h"

#include <string_view>

namespace intercom::board {

namespace http = boost::beast::http;

std::string fieldValue(const Request& request, http::field name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string() : std::string(found->value());
}

std::string fieldValue(const Request& request, const char* name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string() : std::string(found->value());
}

std::optional<std::string> cookieValue(const Request& request,
                                       const std::string& name) {
  for (auto [at, end] = request.equal_range(http::field::cookie); at != end;
       ++at) {
    std::string_view text = at->value();
    while (!text.empty()) {
      const size_t semicolon = text.find(';');
      std::string_view pair = text.substr(0, semicolon);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t equals = pair.find('=');
      if (equals != std::string_view::npos && pair.substr(0, equals) == name)
        return std::string(pair.substr(equals + 1));
      text = semicolon == std::string_view::npos ? std::string_view()
                                                 : text.substr(semicolon + 1);
    }
  }
  return std::nullopt;
}

}  // namespace intercom::board
