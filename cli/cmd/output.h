// Writing results to the standard streams.
#pragma once

#include <string_view>

#include "shared/error.h"

namespace tessra::cmd {

// Writes to standard output and flushes, so that a full disk or a closed pipe is reported
// as a failure instead of a silent success.
Result<void> Print(std::string_view text);

// Writes to standard error; a failure there has nowhere left to be reported.
void PrintError(std::string_view text);

}  // namespace tessra::cmd
