// Durations on the command line: "90" (the bare unit), "90s", "15m", "1h", "20ms".
#pragma once

#include <chrono>
#include <string_view>

#include "shared/error.h"

namespace tessra::server::cmd {

// A bare number counts in `bareUnit`; the result lies within [min, max], else the failure names
// `flag` and an example.
Result<std::chrono::milliseconds> ParseDuration(std::string_view flag, std::string_view text,
                                                std::chrono::milliseconds bareUnit,
                                                std::chrono::milliseconds min,
                                                std::chrono::milliseconds max);

}  // namespace tessra::server::cmd
