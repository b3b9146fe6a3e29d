#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace

std::optional<ConnectionSettings> loadConnectionSettings(std::string& error) {
  ConnectionSettings settings;
  auto take = [](const char* name, std::string& field) {
    if (const char* value = std::getenv(name)) field = value;
  };
  take("INTERCOM_DB_HOST", settings.mainServer);
  take("INTERCOM_DB_USER", settings.mainDbUser);
  take("INTERCOM_DB_PASSWORD", settings.mainDbPass);
  take("INTERCOM_DB_NAME", settings.mainDbName);
  if (const char* path = std::getenv("INTERCOM_DB_PASSWORD_FILE")) {
    std::optional<std::string> password = readPasswordFile(path, error);
    if (!password) return std::nullopt;
    settings.mainDbPass = std::move(*password);
  }
  return settings;
}

namespace {
ConnectionSettings& currentSettings() {
  static ConnectionSettings settings;
  return settings;
}
}  // namespace

const ConnectionSettings& connectionSettings() { return currentSettings(); }

void useConnectionSettings(ConnectionSettings settings) {
  currentSettings() = std::move(settings);
}
