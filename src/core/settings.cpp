#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace intercom::core {

namespace {

// No password is anywhere near this long; a file that is means a wrong path.
constexpr std::size_t kPasswordFileLimit = 64 * 1024;

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The password held in the file at `path`, with one trailing newline
// dropped. Only a regular file of at most kPasswordFileLimit bytes is read:
// a FIFO, a terminal or a device could block the start for good or never end,
// and opening without blocking lets fstat refuse them first.
std::optional<std::string> readPasswordFile(const char* path,
                                            std::string& error) {
  const std::string prefix =
      std::string("intercom: INTERCOM_DB_PASSWORD_FILE: ") + path;
  auto fail = [&](const std::string& why) {
    error = prefix + ": " + why;
    return std::nullopt;
  };
  const Descriptor file{
      ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0)
    return fail(std::string("cannot read: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  // One byte past the limit tells a file that is too long; the size from
  // fstat is not trusted (a file can grow, /proc files claim 0).
  std::string content(kPasswordFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, &content[got], content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kPasswordFileLimit) return fail("larger than 64 KiB");
  content.resize(got);
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

// Decimal digits only, up to a day: a bound beyond that is no bound.
bool parseSeconds(const std::string& text, unsigned& seconds) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(text);
  if (value > 86400) return false;
  seconds = static_cast<unsigned>(value);
  return true;
}
}  // namespace

std::optional<ConnectionSettings> loadConnectionSettings(std::string& error) {
  ConnectionSettings settings;
  auto take = [](const char* name, std::string& field) {
    const char* value = std::getenv(name);
    if (value) field = value;
    return value != nullptr;
  };
  settings.serverGiven = take("INTERCOM_DB_HOST", settings.mainServer);
  settings.userGiven = take("INTERCOM_DB_USER", settings.mainDbUser);
  settings.passGiven = take("INTERCOM_DB_PASSWORD", settings.mainDbPass) ||
                       std::getenv("INTERCOM_DB_PASSWORD_FILE") != nullptr;
  settings.nameGiven = take("INTERCOM_DB_NAME", settings.mainDbName);
  take("INTERCOM_LOG_FILE", settings.failureLogFile);
  // The client library would pass over a file it cannot read without a
  // word, and connect with settings nobody meant.
  take("INTERCOM_DB_OPTION_FILE", settings.optionFile);
  if (!settings.optionFile.empty() &&
      access(settings.optionFile.c_str(), R_OK) != 0) {
    error = "intercom: INTERCOM_DB_OPTION_FILE: cannot read " +
            settings.optionFile + ": " + std::strerror(errno);
    return std::nullopt;
  }
  for (auto [name, field] :
       {std::pair{"INTERCOM_DB_READ_TIMEOUT", &settings.readTimeout},
        std::pair{"INTERCOM_DB_WRITE_TIMEOUT", &settings.writeTimeout}}) {
    std::string text;
    if (take(name, text) && !parseSeconds(text, *field)) {
      error = std::string("intercom: ") + name +
              ": not a whole number of seconds: " + text;
      return std::nullopt;
    }
  }
  if (const char* path = std::getenv("INTERCOM_DB_PASSWORD_FILE")) {
    std::optional<std::string> password = readPasswordFile(path, error);
    if (!password) return std::nullopt;
    settings.mainDbPass = std::move(*password);
  }
  return settings;
}

}  // namespace intercom::core
