/*
 * Fills 24 bytes from getrandom and writes them after the prefix as lower-case hex.
 */
#include "emulator/random_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessra::emulator {

std::string RandomToken(std::string_view prefix) {
  std::array<unsigned char, 24> bytes;
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from
  // `filled`.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Handing out guessable credentials is worse than stopping.
      std::perror("tessra-emulator: getrandom");
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(prefix);
  for (unsigned char b : bytes) {
    // The high nibble comes first, so byte 0xA7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

}  // namespace tessra::emulator
