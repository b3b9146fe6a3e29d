#include "connection.h"

namespace intercom::core {

namespace {
// The group of our own; the library adds [client], [client-server] and
// [client-mariadb] to it.
constexpr char kOptionGroup[] = "intercom";

// How long before the client gives up the server must have given up its lock
// wait: time for the statement's own work and for the answer to travel.
constexpr unsigned kLockWaitMargin = 2;

// Where a connect that failed was headed. The library forgets what the
// option files said once a connect fails, so a host not given is told as
// the default it was.
std::string intendedDestination(const ConnectionSettings& settings) {
  if (settings.serverGiven && !settings.mainServer.empty())
    return settings.mainServer;
  return settings.mainServer + " or the option files' host";
}
}  // namespace

Connection openConnection(const ConnectionSettings& settings, Waits waits) {
  Connection connection;
  connection.handle.reset(mysql_init(nullptr));
  MYSQL* handle = connection.handle.get();
  if (!handle) return connection;
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &settings.connectTimeout);
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &settings.readTimeout);
  mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &settings.writeTimeout);
  mysql_options(handle, MYSQL_READ_DEFAULT_GROUP, kOptionGroup);
  if (waits == Waits::nonBlocking)
    mysql_options(handle, MYSQL_OPT_NONBLOCK, nullptr);
  if (!settings.optionFile.empty())
    mysql_options(handle, MYSQL_READ_DEFAULT_FILE, settings.optionFile.c_str());

  // The library reads the option files during the connect: what they hold
  // replaces what is set here, and a non-null argument of the connect
  // replaces both. So a value not given goes in as an option (a default the
  // files may replace) and a given one as an argument.
  struct Field {
    mysql_option option;
    bool given;
    const std::string& value;
    const char* argument = nullptr;
  };
  Field fields[] = {
      {MARIADB_OPT_HOST, settings.serverGiven, settings.mainServer},
      {MARIADB_OPT_USER, settings.userGiven, settings.mainDbUser},
      {MARIADB_OPT_PASSWORD, settings.passGiven, settings.mainDbPass},
      {MARIADB_OPT_SCHEMA, settings.nameGiven, settings.mainDbName},
  };
  for (Field& field : fields) {
    if (field.given)
      field.argument = field.value.c_str();
    else
      mysql_optionsv(handle, field.option, field.value.c_str());
  }
  connection.connected =
      mysql_real_connect(handle, fields[0].argument, fields[1].argument,
                         fields[2].argument, fields[3].argument, 0, nullptr,
                         0) != nullptr;
  connection.destination = connection.connected ? destinationOf(handle)
                                                : intendedDestination(settings);
  if (connection.connected) {
    unsigned bound = 0;
    mysql_get_optionv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &bound);
    if (bound != settings.connectTimeout)
      connection.optionFilesConnectBound = bound;
  }
  return connection;
}

std::string destinationOf(MYSQL* connected) {
  const char* host = nullptr;
  unsigned port = 0;
  mariadb_get_infov(connected, MARIADB_CONNECTION_HOST, &host);
  mariadb_get_infov(connected, MARIADB_CONNECTION_PORT, &port);
  return std::string(host ? host : "") + ":" + std::to_string(port);
}

std::string lockWaitLimits(MYSQL* connection) {
  unsigned readTimeout = 0;
  mysql_get_optionv(connection, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  if (readTimeout == 0) return "";
  const std::string seconds = std::to_string(
      readTimeout > kLockWaitMargin + 1 ? readTimeout - kLockWaitMargin : 1);
  return "lock_wait_timeout=" + seconds +
         ", innodb_lock_wait_timeout=" + seconds;
}

}  // namespace intercom::core
