#include "setup/arguments.h"

#include <mysql.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "version.h"

namespace intercom::console {

namespace {

constexpr int kUsageError = 2;

const char kHelp[] =
    "Usage: intercom [--help | --version]\n"
    "\n"
    "The operator console of a room's door intercom: register the people who\n"
    "may use the room, change their details, record who enters and leaves,\n"
    "and list them. Everything lives in a MariaDB or MySQL database. Without\n"
    "an option the console shows its menu and reads the operator's choices\n"
    "from standard input.\n"
    "\n"
    "Options:\n"
    "  --help     show this text and exit\n"
    "  --version  show the console's version and the client library's\n"
    "\n"
    "Environment:\n"
    "  INTERCOM_DB_HOST           server address (default 127.0.0.1)\n"
    "  INTERCOM_DB_USER           account (default root)\n"
    "  INTERCOM_DB_PASSWORD       password (default empty)\n"
    "  INTERCOM_DB_PASSWORD_FILE  a file holding the password\n"
    "  INTERCOM_DB_NAME           database (default meubanco)\n"
    "  INTERCOM_DB_OPTION_FILE    the one option file to read\n"
    "  INTERCOM_DB_READ_TIMEOUT   seconds a read may wait (default 15)\n"
    "  INTERCOM_DB_WRITE_TIMEOUT  seconds a write may wait (default 15)\n"
    "  INTERCOM_LOG_FILE          where failures are logged (default syslog)\n"
    "  MYSQL_TCP_PORT             the server's TCP port\n"
    "\n"
    "The option files' groups [client], [client-mariadb] and [intercom] are\n"
    "read too (TLS, port, connect-timeout); the environment wins.\n"
    "\n"
    "The tables the database needs: " INTERCOM_DATA_DIR
    "/schema.sql\n"
    "More in the manual: man intercom\n";

// The argument as the operator can read it back on one line: control bytes
// and backslashes are escaped, so a newline in an argument cannot split the
// error line.
std::string printable(std::string_view argument) {
  std::string text;
  for (unsigned char c : argument) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

int refuse(const char* what, std::string_view argument) {
  std::fprintf(stderr, "intercom: %s argument '%s' (see --help)\n", what,
               printable(argument).c_str());
  return kUsageError;
}

// Writes `text` to standard output; a failed write (a full disk, a closed
// pipe) is an error the caller must hear about rather than a silent 0.
int show(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "intercom: cannot write to standard output: %s\n",
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<int> answerArguments(int argc, const char* const argv[]) {
  if (argc < 2) return std::nullopt;
  const std::string_view option = argv[1];
  if (option != "--help" && option != "--version")
    return refuse("unknown", option);
  // One option at a time: a second word is more likely a mistake than a
  // request to ignore it.
  if (argc > 2) return refuse("unexpected", argv[2]);
  if (option == "--help") return show(kHelp);
  return show(
      std::string("intercom " INTERCOM_VERSION "\nMariaDB Connector/C ") +
      mysql_get_client_info() + "\n");
}

}  // namespace intercom::console
