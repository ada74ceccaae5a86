#pragma once

#include <string>
#include <vector>

#include "cli/cmd/tree.h"
#include "shared/error.h"

namespace tessra::cmd {

// Runs the command tree over the process arguments; on failure prints the bare message and
// ends the process with status 1.
void Execute();

// Assembles the whole tree for one run over `args` and returns its root.
Command* BuildTree(Tree& tree, const std::vector<std::string>& args);

}  // namespace tessra::cmd
