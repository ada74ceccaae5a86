// Help and usage texts of a command.
#pragma once

#include <string>

#include "cli/cmd/command.h"

namespace tessra::cmd {

// The long (or short) description, then the usage text.
std::string HelpText(const Command& command);

// "Usage:" with the use line, aliases, available commands, flags; ends with a line break.
std::string UsageText(const Command& command);

// The command path, its usage pattern and " [flags]" where it applies.
std::string UseLine(const Command& command);

}  // namespace tessra::cmd
