#include "write_key.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace intercom::core {

namespace {
// Where getrandom is missing or fails, a key only needs to differ from every
// other key this process and the others writing the same tables choose: the
// process, a counter and the clock do that, if nothing better is at hand.
void fillWithoutKernel(WriteKey& key, size_t from) {
  static unsigned long counter = 0;
  unsigned long long parts[] = {
      static_cast<unsigned long long>(getpid()), ++counter,
      static_cast<unsigned long long>(
          std::chrono::system_clock::now().time_since_epoch().count())};
  size_t at = from;
  for (unsigned long long part : parts)
    for (int byte = 0; byte < 8 && at < key.bytes.size(); ++byte, part >>= 8)
      key.bytes[at++] ^= static_cast<unsigned char>(part);
}
}  // namespace

WriteKey newWriteKey() {
  WriteKey key;
  size_t filled = 0;
  // Interrupted by a signal, getrandom returns early; a few rounds suffice.
  for (int round = 0; round < 8 && filled < key.bytes.size(); ++round) {
    const ssize_t got =
        getrandom(key.bytes.data() + filled, key.bytes.size() - filled, 0);
    if (got > 0)
      filled += static_cast<size_t>(got);
    else if (got < 0 && errno != EINTR)
      break;
  }
  if (filled < key.bytes.size()) fillWithoutKernel(key, 0);
  return key;
}

std::string sqlLiteral(const WriteKey& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string literal = "X'";
  for (unsigned char byte : key.bytes) {
    literal += kDigits[byte >> 4];
    literal += kDigits[byte & 0xf];
  }
  return literal + "'";
}

}  // namespace intercom::core
