#pragma once

#include <string>
#include <vector>

#include "shared/error.h"

namespace tessra::cmd {

// Runs the command tree over the process arguments; on failure prints the bare message and
// ends the process with status 1.
void Execute();

// The tree over explicit arguments (without the program name).
Result<void> RunTessra(const std::vector<std::string>& args);

}  // namespace tessra::cmd
