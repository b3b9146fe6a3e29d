/*
 * Turns the command line into an Invocation, or into one line saying what is wrong with it, and
 * holds the usage text. parseArguments walks the arguments from left to right and stops at the
 * first bad one; the small parsers only say whether a value is good and write their result once
 * every check has passed, while the caller words the message. Rules that span several options wait
 * until the whole line is read, so the order of options does not matter to them. Adding a user is
 * a separate form, parsed from the whole line again.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "login/users.h"
#include "net/client_address.h"

namespace intercom::board {

// The defaults named here are written by hand; the values that apply are the initializers in
// BoardOptions, so change both together.
const char kBoardUsage[] =
    "usage: intercom-board [--listen ADDR:PORT] [--tls-cert FILE --tls-key "
    "FILE]\n"
    "                      [--users FILE] [--state-dir DIR]\n"
    "                      [--poll-interval SECONDS]\n"
    "                      [--public-origin URL] [--trusted-proxy ADDR]...\n"
    "                      [--max-connections-per-address N]\n"
    "                      [--max-streams-per-address N]\n"
    "       intercom-board --add-user FILE NAME [--role viewer|marshal]\n"
    "       intercom-board --help | --version\n"
    "\n"
    "Serves the room board and its JSON API. The database settings are the\n"
    "console's (INTERCOM_DB_* variables and the option files); give the board\n"
    "an account that can only read, and add musters\n"
    "(scripts/create-account.sh --board).\n"
    "\n"
    "  --listen ADDR:PORT     where to listen (default 127.0.0.1:8080; IPv6 "
    "as\n"
    "                         [::1]:8080). Any address but loopback needs "
    "both\n"
    "                         TLS and --users.\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "                         serve HTTPS with this PEM certificate chain and "
    "key\n"
    "  --users FILE           who may log in: name:hash per line for a "
    "viewer,\n"
    "                         name:hash:marshal for a marshal (Argon2id);\n"
    "                         without it only loopback, everyone a marshal\n"
    "  --state-dir DIR        keep the musters' journal in DIR, so that a\n"
    "                         muster goes on while the database is away;\n"
    "                         without it a muster's write answers 503 then\n"
    "  --poll-interval SECONDS  how often the database is read (default 1)\n"
    "  --keep-alive SECONDS   how often each event stream gets a sign of life\n"
    "                         (default 15); for tests, which cannot wait\n"
    "  --max-connections-per-address N\n"
    "                         connections one client address may hold open\n"
    "                         (default an eighth of the cap on connections,\n"
    "                         which the limit on open files sets)\n"
    "  --max-streams-per-address N\n"
    "                         event streams one client address may hold open\n"
    "                         (default a sixteenth of that cap)\n"
    "  --public-origin URL    the address people type when a reverse proxy\n"
    "                         serves the board, e.g. https://board.example/\n"
    "                         or https://site.example/intercom/: writes must\n"
    "                         come from it, and over https the cookie is\n"
    "                         Secure and __Host-\n"
    "  --trusted-proxy ADDR   a reverse proxy whose X-Forwarded-For names the\n"
    "                         client (and X-Forwarded-Proto and -Host the\n"
    "                         address typed); may be given more than once\n"
    "  --add-user FILE NAME   adds or replaces NAME in FILE; the password is\n"
    "                         asked twice on the terminal, or read as one "
    "line\n"
    "                         from standard input\n"
    "  --role viewer|marshal  with --add-user: what NAME may do (default "
    "viewer;\n"
    "                         a marshal also runs roll calls)\n";

namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

// Splits ADDR:PORT and leaves `options` untouched on failure. For "[::1]:8080" the "]:" is at
// index 4, so the host is the three characters from index 1, "::1", and the port starts at index
// 6.
bool parseListen(const std::string& text, BoardOptions& options) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon is the separator: "::1:8080" splits into "::1" and "8080", and the colon left
    // in the host then gets it refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address without brackets would be ambiguous about its port.
    if (host.find(':') != std::string::npos) return false;
  }
  boost::system::error_code error;
  // Takes numeric addresses only and looks nothing up, so a host name or an empty host fails here.
  const address parsed = make_address(host, error);
  if (error) return false;
  // Digits only, since strtol would also take a sign or leading spaces; with at most five of them
  // the number cannot exceed 99999, so it cannot overflow before the range check. Port 0 passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long number = std::strtol(port.c_str(), nullptr, 10);
  if (number > 65535) return false;
  options.address = parsed;
  options.port = static_cast<unsigned short>(number);
  return true;
}

// Seconds, with an optional fraction, into milliseconds: "2.5" gives 2500. The character check
// keeps out what strtod would otherwise accept, such as signs, exponents, hexadecimal, "inf" and
// "nan".
bool parseInterval(const std::string& text, std::chrono::milliseconds& out) {
  if (text.empty() ||
      text.find_first_not_of("0123456789.") != std::string::npos)
    return false;
  // strtod sets errno on a range error but never clears it, so a value left from an earlier call
  // would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // `end` must reach the terminator: "1.2.3" stops at its second dot, and a lone "." converts
  // nothing, so both are refused.
  if (errno != 0 || *end != '\0' || !std::isfinite(seconds)) return false;
  // Below 0.1 s the poll would be most of what the database does; above an
  // hour the board would show nothing live.
  if (seconds < 0.1 || seconds > 3600) return false;
  // Rounded to the nearest millisecond, not cut: "1.2346" gives 1235. The range check above keeps
  // the product at 3600000 or less.
  out = std::chrono::milliseconds(std::lround(seconds * 1000));
  return true;
}

// A count from 1 to a million.
bool parseCount(const std::string& text, size_t& out) {
  // Seven characters are enough for 1000000 and keep strtoul far from overflow. Leading zeros
  // count towards the length.
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
  // Zero is refused because BoardOptions uses 0 for "not given, take the default share".
  if (number < 1 || number > 1000000) return false;
  out = number;
  return true;
}

// --add-user FILE NAME [--role ROLE], alone.
std::variant<Invocation, std::string> parseAddUser(int argc,
                                                   const char* const* argv) {
  // Each return copies this text into the variant's std::string, so the array may end with the
  // function.
  const char kUsage[] =
      "usage: --add-user FILE NAME [--role viewer|marshal], alone";
  Invocation invocation;
  invocation.command = Command::addUser;
  // The program name counts: 4 is the option, FILE and NAME, and 6 adds --role with its value.
  if (argc != 4 && argc != 6) return kUsage;
  // The caller comes here wherever it meets --add-user, so its place is checked again: "--users a
  // --add-user" also has an argc of 4, but is refused here.
  if (std::string(argv[1]) != "--add-user") return kUsage;
  invocation.addUserFile = argv[2];
  invocation.addUserName = argv[3];
  if (argc == 6) {
    if (std::string(argv[4]) != "--role") return kUsage;
    // Without --role the user keeps the Invocation's default, viewer.
    const std::optional<Role> role = roleNamed(argv[5]);
    if (!role)
      return "--role wants viewer or marshal, not " + std::string(argv[5]);
    invocation.addUserRole = *role;
  }
  return invocation;
}

}  // namespace

// With no arguments the result is Command::serve with the defaults of BoardOptions. An option
// given twice keeps its last value, except --trusted-proxy, which adds to a list.
std::variant<Invocation, std::string> parseArguments(int argc,
                                                     const char* const* argv) {
  Invocation invocation;
  BoardOptions& options = invocation.options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "--version") {
      if (argc != 2) return option + " takes no other arguments";
      invocation.command =
          option == "--help" ? Command::help : Command::version;
      return invocation;
    }
    // Whatever was parsed before this point is dropped; parseAddUser starts with a fresh
    // Invocation.
    if (option == "--add-user") return parseAddUser(argc, argv);
    // Each option here takes exactly one value. A new one needs an entry here and a branch below:
    // without the entry it is reported as unknown, and without the branch its value is read and
    // ignored.
    static const char* const kWithValue[] = {"--listen",
                                             "--tls-cert",
                                             "--tls-key",
                                             "--users",
                                             "--poll-interval",
                                             "--keep-alive",
                                             "--trusted-proxy",
                                             "--public-origin",
                                             "--max-connections-per-address",
                                             "--max-streams-per-address",
                                             "--state-dir"};
    bool known = false;
    for (const char* name : kWithValue) known = known || option == name;
    if (!known) return "unknown argument " + option + " (see --help)";
    if (i + 1 >= argc) return option + " needs a value";
    // Steps past the value so that the loop does not read it as an option. Whatever follows is
    // taken as the value, even if it starts with dashes.
    const std::string argument = argv[++i];
    // An empty string in BoardOptions means "not given", and the checks after the loop rely on
    // that, so an empty value may not get in.
    if (argument.empty()) return option + " needs a value";
    if (option == "--listen") {
      if (!parseListen(argument, options))
        return "--listen wants ADDR:PORT with a numeric address, e.g. "
               "127.0.0.1:8080 or [::1]:8080, not " +
               argument;
    } else if (option == "--tls-cert") {
      options.tlsCert = argument;
    } else if (option == "--tls-key") {
      options.tlsKey = argument;
    } else if (option == "--users") {
      options.usersFile = argument;
    } else if (option == "--state-dir") {
      options.stateDir = argument;
    } else if (option == "--poll-interval") {
      if (!parseInterval(argument, options.pollInterval))
        return "--poll-interval wants seconds from 0.1 to 3600, not " +
               argument;
    } else if (option == "--keep-alive") {
      if (!parseInterval(argument, options.keepAlive))
        return "--keep-alive wants seconds from 0.1 to 3600, not " + argument;
    } else if (option == "--trusted-proxy") {
      boost::system::error_code error;
      // The address is added before the error is looked at; that does no harm, as a failure
      // returns only the message and the options go with it.
      options.trustedProxies.push_back(make_address(argument, error));
      if (error)
        return "--trusted-proxy wants a numeric address, not " + argument;
    } else if (option == "--public-origin") {
      // An empty optional would read as "no proxy, the board's own origin", so a value that does
      // not parse must end here.
      options.publicOrigin = parsePublicOrigin(argument);
      if (!options.publicOrigin)
        return "--public-origin wants http(s)://HOST[:PORT][/PATH/] with no "
               "user, query or fragment, not " +
               argument;
    } else if (option == "--max-connections-per-address") {
      if (!parseCount(argument, options.connectionsPerAddress))
        return option + " wants a whole number from 1 to 1000000, not " +
               argument;
    } else if (option == "--max-streams-per-address") {
      if (!parseCount(argument, options.streamsPerAddress))
        return option + " wants a whole number from 1 to 1000000, not " +
               argument;
    }
  }
  // Refused when just one of the two is given. This has to come first: options.tls() looks only at
  // the certificate, and after this check a certificate implies a key.
  if (options.tlsCert.empty() != options.tlsKey.empty())
    return "--tls-cert and --tls-key go together";
  // Off loopback both conditions must hold: a certificate and key without --users is refused, and
  // so is --users without them. The default address passes with neither.
  if (!isLoopback(options.address) &&
      (!options.tls() || options.usersFile.empty()))
    return "refusing to serve " + options.address.to_string() +
           " without both TLS (--tls-cert, --tls-key) and logins (--users); "
           "only a loopback address may go without";
  return invocation;
}

}  // namespace intercom::board
