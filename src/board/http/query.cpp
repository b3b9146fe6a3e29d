#include "http/query.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>

#include <cstdlib>

namespace intercom::board {

std::optional<Target> splitTarget(std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  return Target{std::string(url->encoded_path()),
                std::string(url->encoded_query())};
}

std::optional<std::string> queryParameter(std::string_view query,
                                          std::string_view name) {
  namespace urls = boost::urls;
  // params_view throws on what does not parse; parse_query only says so.
  if (!urls::parse_query(query)) return std::nullopt;
  // HTML forms and most clients send a space as '+'.
  // Forward, keeping the last: 1.81's find_last misreads a value holding
  // '=' ("a=1=2").
  std::optional<std::string> value;
  for (const urls::param& param :
       urls::params_view(query, urls::encoding_opts(true)))
    if (param.key == name) value = param.value;
  return value;
}

std::optional<size_t> countParameter(const std::optional<std::string>& text,
                                     size_t fallback, size_t most) {
  if (!text) return fallback;
  if (text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const size_t count = std::strtoul(text->c_str(), nullptr, 10);
  if (count < 1 || count > most) return std::nullopt;
  return count;
}

}  // namespace intercom::board
