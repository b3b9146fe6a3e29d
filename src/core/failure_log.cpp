/*
 * Copies errors out of client library handles and turns them into log lines. Both logFailure forms
 * end in logLine, which picks one destination: the settings' file, opened and closed again for
 * each line, or syslog when no file is named. Callers get no result telling whether the line was
 * written.
 */
#include "failure_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace intercom::core {

namespace {
std::string describe(std::string_view operation, std::string_view destination,
                     const ClientError& error) {
  // For example, "connect" to "db:3306" with error 2003 gives "connect failed (db:3306): error
  // 2003: " and the text.
  std::string line(operation);
  line += " failed (";
  line += destination;
  line += "): error " + std::to_string(error.number) + ": " + error.text;
  return line;
}

void appendLine(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Stays empty if the time cannot be converted; the line then goes out without a stamp.
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc))
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  // One write: lines from consoles sharing the file never interleave.
  const std::string line = stamp + std::string("intercom[") +
                           std::to_string(getpid()) + "]: " + text + "\n";
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}
}  // namespace

ClientError clientError(MYSQL* handle) {
  if (!handle) return {0, "out of memory"};
  // The text is copied, so it outlives the handle and later calls on it.
  return {mysql_errno(handle), mysql_error(handle)};
}

ClientError clientError(MYSQL_STMT* statement) {
  return {mysql_stmt_errno(statement), mysql_stmt_error(statement)};
}

void logFailure(std::string_view operation, std::string_view destination,
                const ClientError& error, const ConnectionSettings& settings) {
  logFailure(operation, destination, error, settings, "");
}

void logFailure(std::string_view operation, std::string_view destination,
                const ClientError& error, const ConnectionSettings& settings,
                std::string_view note) {
  std::string text = describe(operation, destination, error);
  if (!note.empty()) {
    text += "; ";
    text += note;
  }
  logLine(text, settings);
}

void logLine(std::string_view text, const ConnectionSettings& settings) {
  const std::string line(text);
  if (!settings.failureLogFile.empty()) {
    appendLine(settings.failureLogFile, line);
    return;
  }
  openlog("intercom", LOG_PID, LOG_USER);
  // Passed as an argument, since a percent sign in the text would otherwise be read as a format.
  syslog(LOG_WARNING, "%s", line.c_str());
}

}  // namespace intercom::core
