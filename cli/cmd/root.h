#pragma once

namespace tessra::cmd {

// Runs the command tree over the process arguments; on failure prints the message and exits 1.
void Execute();

}  // namespace tessra::cmd
