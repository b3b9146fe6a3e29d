// What the board reads of a request's header fields.
#pragma once

// Before Beast: Boost 1.81's string_view writes to an ostream it does not
// include.
#include <ostream>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace intercom::board {

using Request =
    boost::beast::http::request<boost::beast::http::string_body>;

// The field's value; empty when the request has none.
std::string fieldValue(const Request& request, boost::beast::http::field name);
std::string fieldValue(const Request& request, const char* name);

// The value of the cookie `name`, from any Cookie header.
std::optional<std::string> cookieValue(const Request& request,
                                       const std::string& name);

// Whether an Accept-Encoding value lets the answer be gzip: gzip (or
// x-gzip) named with a weight above 0, or not named and "*" so. A weight
// that is not one (q=2, q=0.5000, q=x) refuses the coding it is given to.
bool acceptsGzip(std::string_view header);

}  // namespace intercom::board
