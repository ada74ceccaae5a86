// Unguessable credential strings from the kernel's random source.
#pragma once

#include <string>
#include <string_view>

namespace tessra::emulator {

// `prefix` followed by 48 lower-case hexadecimal digits (192 random bits). The prefix only
// tells people which kind of credential they are looking at.
std::string RandomToken(std::string_view prefix);

}  // namespace tessra::emulator
