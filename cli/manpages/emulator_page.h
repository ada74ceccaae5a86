// The manual page of tessra-emulator, made from the text its --help prints.
#pragma once

#include <string>
#include <string_view>

namespace tessra::manpages {

// `help` is what `tessra-emulator --help` prints: a usage line, a description, and a "Flags:"
// list whose descriptions start in one column.
std::string EmulatorPage(std::string_view help, std::string_view version);

}  // namespace tessra::manpages
