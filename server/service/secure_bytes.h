// Bytes from the system's random source, and wiping bytes in a way the compiler keeps: the two
// things every holder of key material needs, below the cipher and the key slots that use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "shared/error.h"

namespace tessra::server::service {

// Fills `out` from the system's random source.
Result<void> FillRandom(std::span<std::uint8_t> out);
Result<std::string> RandomBytes(std::size_t count);

// Zeroes `size` bytes at `bytes` in a way the compiler may not leave out.
void Wipe(void* bytes, std::size_t size);

}  // namespace tessra::server::service
