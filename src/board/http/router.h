// One API's paths as a table: method, path pattern and handler, checked in
// order; the first route whose pattern and method both match answers, and
// nothing after it is looked at. A pattern is a path whose segments are
// literal or "*", which matches any one segment (an empty one too) and is
// handed to the handler.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace intercom::board {

template <class Handler>
class Router {
 public:
  // What a "*" matched, in the pattern's order.
  using Captures = std::vector<std::string_view>;

  Router& on(boost::beast::http::verb method, std::string_view pattern,
             Handler handler) {
    std::vector<std::string> literal;
    for (std::string_view part : segments(pattern)) literal.emplace_back(part);
    routes_.push_back({method, std::move(literal), std::move(handler)});
    return *this;
  }

  struct Found {
    const Handler* handler = nullptr;  // null: no route takes this request
    Captures captures;
    // Without a handler: the methods the path's routes take, e.g.
    // "GET, POST", for a 405; empty when no pattern matches the path.
    std::string allow;
  };

  // `path` must outlive the captures.
  Found find(boost::beast::http::verb method, std::string_view path) const {
    Found found;
    const std::vector<std::string_view> asked = segments(path);
    for (const Route& route : routes_) {
      Captures captures;
      if (!matches(route.pattern, asked, captures)) continue;
      if (route.method == method) {
        found.handler = &route.handler;
        found.captures = std::move(captures);
        found.allow.clear();
        return found;
      }
      const std::string name(boost::beast::http::to_string(route.method));
      if (found.allow.find(name) == std::string::npos)
        found.allow += (found.allow.empty() ? "" : ", ") + name;
    }
    return found;
  }

 private:
  struct Route {
    boost::beast::http::verb method;
    std::vector<std::string> pattern;
    Handler handler;
  };

  // "/a/b" -> {"a", "b"}; "/" -> {""}; "" -> {}.
  static std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty()) return parts;
    if (path.front() == '/') path.remove_prefix(1);
    for (;;) {
      const size_t slash = path.find('/');
      parts.push_back(path.substr(0, slash));
      if (slash == std::string_view::npos) return parts;
      path.remove_prefix(slash + 1);
    }
  }

  static bool matches(const std::vector<std::string>& pattern,
                      const std::vector<std::string_view>& asked,
                      Captures& captures) {
    if (pattern.size() != asked.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == "*")
        captures.push_back(asked[i]);
      else if (pattern[i] != asked[i])
        return false;
    }
    return true;
  }

  std::vector<Route> routes_;
};

}  // namespace intercom::board
