/*
 * Turns the users file into a map for the login check, and rewrites it whole when a user is added.
 * Reading skips a line it cannot use and goes on with the rest. Adding goes in a fixed order:
 * check the name, read the old text, ask for the password, hash it, then hand the complete new
 * text to replaceFile, so a failure before that last step leaves the old file untouched. The
 * functions share no state between calls.
 */
#include "login/users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace intercom::board {

namespace {

// A password line typed or piped; the line end is not part of it.
std::optional<std::string> readLine(std::FILE* in) {
  std::string line;
  // An int, not a char, so that EOF stays distinct from a byte 0xff.
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line += char(c);
  // Input that ends without a newline still counts: "abc" then EOF gives "abc". EOF with nothing
  // before it gives no value, while a bare newline gives an empty string.
  if (c == EOF && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Turns the terminal's echo off for as long as it lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~tcflag_t(ECHO);
      // TCSAFLUSH also drops input typed but not yet read. active_ becomes true when both terminal
      // calls have worked, so the destructor never puts back settings that were not saved.
      active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  // A copy would restore the terminal a second time, perhaps while the other object still needs
  // the echo off.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// No value means the input ended. Two passwords that differ come back as an empty string, which
// addUser refuses as it does an empty password.
std::optional<std::string> askPassword(const std::string& name) {
  if (!isatty(STDIN_FILENO)) return readLine(stdin);
  NoEcho quiet(STDIN_FILENO);
  std::fprintf(stderr, "Password for %s: ", name.c_str());
  std::optional<std::string> first = readLine(stdin);
  // The Enter that ended the first password was not echoed, so the newline is printed here.
  std::fprintf(stderr, "\nThe same again: ");
  std::optional<std::string> second = readLine(stdin);
  std::fprintf(stderr, "\n");
  if (!first || !second) return std::nullopt;
  if (*first != *second) {
    std::fprintf(stderr, "intercom-board: the two passwords differ\n");
    return std::string();
  }
  return first;
}

using Fd = std::unique_ptr<int, void (*)(int*)>;
// The deleter runs even when the open failed, since the pointer to the int is not null then; a
// descriptor of -1 is therefore skipped and just the int is freed.
void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  delete fd;
}

// One write may take less than it was given: of 100 bytes it may take 60, and the next call then
// starts at byte 60 with 40 left. A signal's interruption is retried; a result of 0 counts as
// failure, so the loop cannot spin.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& text,
                 std::string& error) {
  // The slash stays in the folder's name, so "/users" gives "/" rather than an empty string; a
  // bare "users" gives ".".
  const auto slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // mkstemp overwrites the X's in place, so this string then names the real file for rename and
  // unlink. It lies beside the target because rename cannot cross file systems.
  std::string temporary = path + ".XXXXXX";
  Fd fd(new int(mkstemp(temporary.data())), closeFd);
  if (*fd < 0) {
    error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // The order matters: the mode is set before any text is in the file, and the text is synced
  // before the rename, or a power cut could leave the new name on an incomplete file. close is
  // checked too, as it can report a late write error.
  const bool ok = fchmod(*fd, 0600) == 0 && writeAll(*fd, text) &&
                  fsync(*fd) == 0 && close(*fd.get()) == 0;
  *fd = -1;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  // The rename changes the folder, not the file, so the folder needs its own sync for the new name
  // to last.
  Fd dir(new int(open(folder.c_str(), O_RDONLY | O_DIRECTORY)), closeFd);
  if (*dir >= 0) fsync(*dir);
  return true;
}

namespace {

// The text of the users file at `path`, "" when there is none yet. A
// symbolic link stays one: `path` becomes the file it leads to, which is
// written anew in its own folder. False, with a line on standard error,
// when something is there that cannot be read as a file.
bool readExisting(std::string& path, std::string& text) {
  const auto refuse = [&](const char* why) {
    std::fprintf(stderr, "intercom-board: cannot read the users file %s: %s\n",
                 path.c_str(), why);
    return false;
  };
  struct stat link {};
  // lstat looks at the link itself, so ENOENT means that nothing at all has this name. A link that
  // leads nowhere passes here and is refused by realpath below.
  if (lstat(path.c_str(), &link) != 0)
    return errno == ENOENT ? true : refuse(std::strerror(errno));
  if (S_ISLNK(link.st_mode)) {
    std::unique_ptr<char, void (*)(void*)> resolved(
        realpath(path.c_str(), nullptr), std::free);
    if (!resolved) return refuse(std::strerror(errno));
    path = resolved.get();
  }
  Fd fd(new int(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)),
        closeFd);
  if (*fd < 0) return refuse(std::strerror(errno));
  // The check is on the open descriptor, so it holds for the very file that is read next, whatever
  // happens to the path meanwhile.
  struct stat file {};
  if (fstat(*fd, &file) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(file.st_mode)) return refuse("not a regular file");
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) return true;
    text.append(buffer, size_t(n));
  }
}

}  // namespace

bool validUserName(const std::string& name) {
  if (name.empty()) return false;
  // Unsigned, so that the bytes of UTF-8 letters, 0x80 and up, pass; as signed chars they would be
  // negative and count as control characters.
  for (unsigned char c : name)
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<Role> roleNamed(const std::string& name) {
  if (name == "viewer") return Role::viewer;
  if (name == "marshal") return Role::marshal;
  return std::nullopt;
}

const char* roleName(Role role) {
  return role == Role::marshal ? "marshal" : "viewer";
}

std::optional<Users> readUsers(const std::string& path, std::string& error,
                               std::vector<std::string>* skipped) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read the users file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Users users;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    UserEntry entry;
    // First everything after the name, then cut at the next colon: "ann:HASH:marshal" gives
    // "HASH:marshal", then the role "marshal" and the hash "HASH". Without a second colon the role
    // stays viewer.
    entry.hash = line.substr(colon + 1);
    const auto second = entry.hash.find(':');
    if (second != std::string::npos) {
      const std::string role = entry.hash.substr(second + 1);
      entry.hash.resize(second);
      const std::optional<Role> known = roleNamed(role);
      if (!known) {
        if (skipped)
          skipped->push_back(path + " line " + std::to_string(number) +
                             ": unknown role \"" + role +
                             "\" (viewer or marshal); that user cannot log in");
        continue;
      }
      entry.role = *known;
    }
    // When a name has several usable lines, the last one wins.
    users[line.substr(0, colon)] = std::move(entry);
  }
  return users;
}

int addUser(const std::string& path, const std::string& name, Role role) {
  if (!validUserName(name)) {
    std::fprintf(stderr,
                 "intercom-board: a user's name must not be empty nor hold "
                 "':' or control characters\n");
    return 2;
  }
  // main runs this command before its own sodium_init, so the library is started here. A positive
  // result means it was already started and is no failure.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "intercom-board: libsodium cannot start\n");
    return 1;
  }
  // The other lines are kept as they are, comments included. A file that
  // is there but cannot be read is not taken for an empty one.
  std::string target = path, text;
  if (!readExisting(target, text)) return 2;
  std::string kept;
  {
    std::istringstream lines(text);
    std::string line;
    // The colon is part of the comparison: adding "ann" drops each line that starts with "ann:"
    // but keeps "anna:...".
    while (std::getline(lines, line))
      if (line.compare(0, name.size() + 1, name + ":") != 0)
        kept += line + "\n";
  }
  std::optional<std::string> password = askPassword(name);
  if (!password) {
    std::fprintf(stderr, "intercom-board: no password given\n");
    return 1;
  }
  if (password->empty()) {
    std::fprintf(stderr, "intercom-board: refusing an empty password\n");
    return 1;
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password->data(), password->size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    sodium_memzero(password->data(), password->size());
    std::fprintf(stderr, "intercom-board: out of memory hashing\n");
    return 1;
  }
  sodium_memzero(password->data(), password->size());
  std::string error;
  // The hash string carries its own salt and cost settings, so nothing else need be stored to
  // check a password. A replaced user's line moves to the end of the file.
  const std::string line =
      name + ":" + hash +
      (role == Role::viewer ? "" : ":" + std::string(roleName(role)));
  if (!replaceFile(target, kept + line + "\n", error)) {
    std::fprintf(stderr, "intercom-board: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace intercom::board
