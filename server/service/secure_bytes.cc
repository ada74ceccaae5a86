/*
 * Fills buffers from getrandom, calling it again until every byte is written because one call may
 * return fewer bytes or be interrupted by a signal. Wipe zeroes memory through explicit_bzero.
 */
#include "server/service/secure_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tessra::server::service {

Result<void> FillRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // A return of zero would leave the loop without progress, so it fails like any error other
    // than EINTR.
    if (got <= 0) return Fail("the system's random source failed");
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  TRY(FillRandom(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), count)));
  return bytes;
}

void Wipe(void* bytes, std::size_t size) { explicit_bzero(bytes, size); }

}  // namespace tessra::server::service
