/*
 * Answers the HTTP paths under /api/musters by handing each request to the object that reads
 * musters or the one that changes them. The constructor fills a route table once; handle then
 * checks the prefix, waits for the recovery's read if it must, takes the muster's number from the
 * path and runs the handler found. Each answer goes through the request's done callback.
 */
#include "muster/api/api.h"

#include <optional>
#include <string_view>

namespace intercom::board {

namespace {

constexpr std::string_view kPrefix = "/api/musters";

std::optional<long long> musterNumber(std::string_view text) {
  // Eighteen digits at most always fit a long long, so stoll cannot throw. Signs and spaces are
  // refused as well.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const long long number = std::stoll(std::string(text));
  // 0 is what namedMuster returns for a path without a muster, so it cannot be a muster's number.
  if (number < 1) return std::nullopt;
  return number;
}

// The muster a path of the API names: 0 for none (the list, the current
// one), nothing for a segment after /api/musters/ that is no number.
std::optional<long long> namedMuster(std::string_view path) {
  // The caller must have checked the prefix. "/api/musters/42/marks" leaves "/42/marks", then
  // "42/marks", and gives 42; "/api/musters/" leaves an empty segment and gives nothing.
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty() || rest == "/current") return 0;
  rest.remove_prefix(1);
  return musterNumber(rest.substr(0, rest.find('/')));
}

}  // namespace

MusterApi::MusterApi(Ledger& ledger, MusterRequests& requests,
                     MusterReads& reads)
    : ledger_(ledger) {
  // Makes the handler for one type of change. The handlers keep references to requests and reads,
  // so both must outlive this object.
  const auto change = [&requests](ActionType type) {
    return [&requests, type](const Asked& asked, Done done) {
      requests.change(type, asked.muster, asked.body, asked.caller,
                      std::move(done));
    };
  };
  routes_
      .on(http::verb::get, "/api/musters",
          [&reads](const Asked& asked, Done done) {
            reads.list(asked.query, asked.caller, std::move(done));
          })
      .on(http::verb::post, "/api/musters",
          [&requests](const Asked& asked, Done done) {
            requests.start(asked.body, asked.caller, std::move(done));
          })
      .on(http::verb::get, "/api/musters/current",
          [&reads](const Asked&, Done done) { reads.current(std::move(done)); })
      .on(http::verb::get, "/api/musters/*",
          [&reads](const Asked& asked, Done done) {
            reads.show(asked.muster, false, asked.caller, std::move(done));
          })
      .on(http::verb::get, "/api/musters/*/report.csv",
          [&reads](const Asked& asked, Done done) {
            reads.show(asked.muster, true, asked.caller, std::move(done));
          })
      .on(http::verb::post, "/api/musters/*/marks", change(ActionType::mark))
      .on(http::verb::post, "/api/musters/*/people", change(ActionType::add))
      .on(http::verb::post, "/api/musters/*/close", change(ActionType::close));
}

bool MusterApi::handle(http::verb method, const std::string& path,
                       const std::string& query, std::string body,
                       const Caller& caller, Done done) {
  // False leaves done uncalled, for the caller to try elsewhere. The slash check keeps a path such
  // as "/api/mustersets" from passing as ours.
  if (path.rfind(kPrefix, 0) != 0 ||
      (path.size() > kPrefix.size() && path[kPrefix.size()] != '/'))
    return false;
  // Without a journal, what the database holds is not known until it has
  // been read: what depends on it waits for the read under way, which has
  // its own bound.
  Recovery& recovery = ledger_.recovery();
  if (recovery.mustWait(method == http::verb::post)) {
    // The reference parameters may be gone when the read ends, so the lambda owns copies; mutable
    // lets it move body and done on. The request then starts over from the top, with the same
    // check.
    recovery.whenRead([this, method, path, query, body = std::move(body),
                       caller, done = std::move(done)]() mutable {
      handle(method, path, query, std::move(body), caller, std::move(done));
    });
    return true;
  }
  const std::optional<long long> muster = namedMuster(path);
  const Router<Handler>::Found found = routes_.find(method, path);
  // A bad number is tested first, so it gets 404 whatever the method; a known path with a wrong
  // method gets the list of those allowed.
  if (!muster)
    done(jsonError(http::status::not_found, "no such muster"));
  else if (found.handler)
    (*found.handler)(Asked{*muster, query, body, caller}, std::move(done));
  else if (!found.allow.empty())
    done(notAllowed(found.allow));
  else
    done(jsonError(http::status::not_found, "no such page"));
  return true;
}

}  // namespace intercom::board
