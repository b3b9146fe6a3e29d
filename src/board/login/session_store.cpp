/*
 * Reads and writes the two files behind the login sessions. open() loads or makes the key first,
 * then parses the sessions into loaded_, which take() hands over; save() later rewrites the whole
 * sessions file from the records it is given. That file is a header line, then one line for each
 * session: two hashes in hexadecimal, the end time and the user name. Trouble with the key fails
 * open(), while trouble with the sessions file only costs the sessions.
 */
#include "login/session_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "login/users.h"

namespace intercom::board {

namespace {

// Must match the first line of the file exactly; a changed text makes open() discard the sessions
// of existing files.
constexpr char kHeader[] = "intercom-board login sessions 1";

// sodium_bin2hex also writes a terminating zero, so the buffer has one byte more than the digits,
// taken off again at the end.
std::string hex(const std::string& bytes) {
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(),
                 reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  text.pop_back();
  return text;
}

// 32 bytes from their 64 hexadecimal digits; nothing for anything else.
std::optional<std::string> bytesOf(const std::string& text) {
  std::string bytes(32, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given `end`, sodium_hex2bin can succeed after stopping at a character that is no digit, so the
  // length and the stopping point are checked as well.
  if (text.size() != 64 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()),
                     bytes.size(), text.data(), text.size(), nullptr, &length,
                     &end) != 0 ||
      length != bytes.size() || end != text.data() + text.size())
    return std::nullopt;
  return bytes;
}

// The key, made when there is none yet. Written like the sessions, so that
// a power cut leaves the old key or the new one, never a part.
bool loadKey(const std::string& path, SessionStore::HashKey& key,
             std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a file that does not exist leads to a new key. Replacing one that merely failed to open
    // would make every stored hash useless.
    if (errno != ENOENT) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    randombytes_buf(key.data(), key.size());
    return replaceFile(
        path, std::string(reinterpret_cast<const char*>(key.data()), key.size()),
        error);
  }
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  if (text.size() != key.size()) {
    error = path + " is not a key of the board's (" +
            std::to_string(text.size()) + " bytes, not " +
            std::to_string(key.size()) + "); remove it to log everyone out";
    return false;
  }
  std::memcpy(key.data(), text.data(), key.size());
  return true;
}

}  // namespace

std::optional<SessionStore> SessionStore::open(const std::string& dir,
                                               std::string& error,
                                               std::string& warning) {
  SessionStore store;
  store.path_ = dir + "/login.sessions";
  if (!loadKey(dir + "/login.key", store.key_, error)) return std::nullopt;
  std::ifstream in(store.path_);
  if (!in) {
    // A missing file is the normal first start and gives no warning.
    if (errno != ENOENT)
      warning = "cannot read " + store.path_ + ": " + std::strerror(errno) +
                "; everyone logs in again";
    return store;
  }
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    warning = store.path_ + " is not the board's; everyone logs in again";
    return store;
  }
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, entry;
    Record record;
    // If a field does not parse, the stream stays failed and the name stays empty, so the check
    // below refuses the line.
    fields >> key >> entry >> record.ends;
    fields.get();  // the space before the name, which may hold spaces
    std::getline(fields, record.user);
    const auto keyBytes = bytesOf(key), entryBytes = bytesOf(entry);
    if (!fields.eof() || !keyBytes || !entryBytes || record.user.empty()) {
      warning = store.path_ + " has a line that is not a session's; "
                "everyone logs in again";
      // One bad line also drops the sessions read before it, so the result is the whole file or
      // nothing.
      store.loaded_.clear();
      return store;
    }
    record.key = *keyBytes;
    record.line = *entryBytes;
    store.loaded_.push_back(std::move(record));
  }
  return store;
}

bool SessionStore::save(const std::vector<Record>& records,
                        std::string& error) const {
  std::string text = std::string(kHeader) + "\n";
  // The name goes last because it may hold spaces. The order of `records` is kept, and open()
  // reads them back in it.
  for (const Record& r : records)
    text += hex(r.key) + " " + hex(r.line) + " " + std::to_string(r.ends) +
            " " + r.user + "\n";
  return replaceFile(path_, text, error);
}

}  // namespace intercom::board
