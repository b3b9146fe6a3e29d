/*
 * Reads what the board needs from a request's header fields: whether gzip may be sent, a field's
 * value, a cookie's value. The lists are cut up as views into the header, and only a returned
 * value is copied. Coding weights are kept as whole thousandths, so they compare without rounding.
 */
#include "http/request_fields.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace intercom::board {

namespace http = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A weight in thousandths: "0" to "1" with at most three decimals (RFC
// 9110, 12.4.2); -1 for anything else.
int thousandths(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
  int value = (q[0] - '0') * 1000;
  if (q.size() == 1) return value;
  // Five characters are the longest form, as in "0.125".
  if (q[1] != '.' || q.size() > 5) return -1;
  int scale = 100;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return -1;
    // "0.25" adds 2 * 100 and 5 * 10, giving 250.
    value += (c - '0') * scale;
    scale /= 10;
  }
  // "1.001" adds up to 1001 and is refused here.
  return value > 1000 ? -1 : value;
}

// The weight of one item of the list ("gzip;q=0.5"), 1000 without a q.
int weightOf(std::string_view parameters) {
  int weight = 1000;
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    // Without a semicolon the position is npos, and substr then takes all that is left.
    const std::string_view parameter =
        trimmed(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos
                     ? std::string_view()
                     : parameters.substr(semicolon + 1);
    const size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        sameLetters(trimmed(parameter.substr(0, equals)), "q"))
      weight = thousandths(trimmed(parameter.substr(equals + 1)));
  }
  return weight;
}

}  // namespace

bool acceptsGzip(std::string_view header) {
  // The weight given to gzip by name and the one given to "*", kept apart because the name decides
  // whatever the order in the list.
  std::optional<int> named, any;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view()
                                             : header.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string_view coding = trimmed(item.substr(0, semicolon));
    const int weight = semicolon == std::string_view::npos
                           ? 1000
                           : weightOf(item.substr(semicolon + 1));
    const bool gzip =
        sameLetters(coding, "gzip") || sameLetters(coding, "x-gzip");
    if (!gzip && coding != "*") continue;
    // Named twice, the lower weight holds: a refusal is never undone.
    std::optional<int>& slot = gzip ? named : any;
    // A malformed weight is -1, so it wins the minimum and ends as a refusal.
    slot = slot ? std::min(*slot, weight) : weight;
  }
  // "gzip;q=0, *" gives named 0 and any 1000: the answer is no. With "*;q=0.5" alone it is yes.
  if (named) return *named > 0;
  return any && *any > 0;
}

std::string fieldValue(const Request& request, http::field name) {
  const auto found = request.find(name);
  // An absent field and an empty one both give the empty string.
  return found == request.end() ? std::string() : std::string(found->value());
}

std::string fieldValue(const Request& request, const char* name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string() : std::string(found->value());
}

std::optional<std::string> cookieValue(const Request& request,
                                       const std::string& name) {
  // A request may carry several Cookie fields; they are searched in order and the first match
  // wins.
  for (auto [at, end] = request.equal_range(http::field::cookie); at != end;
       ++at) {
    std::string_view text = at->value();
    while (!text.empty()) {
      const size_t semicolon = text.find(';');
      std::string_view pair = text.substr(0, semicolon);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t equals = pair.find('=');
      // Split at the first '=', so "a=b=c" gives "b=c" for "a". Names must match exactly, upper
      // and lower case included.
      if (equals != std::string_view::npos && pair.substr(0, equals) == name)
        return std::string(pair.substr(equals + 1));
      text = semicolon == std::string_view::npos ? std::string_view()
                                                 : text.substr(semicolon + 1);
    }
  }
  return std::nullopt;
}

}  // namespace intercom::board
