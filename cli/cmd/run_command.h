// Running a resolved command: help flag, flag parsing, help requests, argument rule,
// required flags, handler; and the failure layout of a whole run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/command.h"
#include "shared/error.h"

namespace tessra::cmd {

struct RunOutcome {
  bool help = false;  // help was asked for (or the command is a group)
  std::optional<Error> error;
};

// Steps for one command, in order; the first that fails decides the outcome.
RunOutcome RunCommand(Command& command, const std::vector<std::string>& words);

// Tests positional words against the command's argument rule.
Result<void> CheckArgs(const Command& command, const std::vector<std::string>& args);

// Resolves `args` from `root`, runs the command and reports on stdout/stderr as the tree does.
// The returned failure's bare message is left for the caller to print.
Result<void> ExecuteTree(Command& root, const std::vector<std::string>& args);

}  // namespace tessra::cmd
