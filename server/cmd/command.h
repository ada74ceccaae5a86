// One subcommand of tessra-server as its record: name, what it does and its flags, from which the
// help and the manual page are made. Which code runs it is main_program's business
// (handlers.h), so that the manual page's generator reads the records without the server.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/cmd/flags.h"

namespace tessra::server::cmd {

struct Command {
  std::string_view name;
  std::string_view arguments;  // positional arguments in the usage line, such as "FILE"
  std::string_view summary;    // one line for the command list
  std::string_view description;
  std::span<const FlagSpec> flags;
};

// Every command, in the order of the help text.
std::span<const Command> Commands();

// The full help of one command: usage line, description, flags, and the environment note.
std::string CommandHelp(const Command& command);

}  // namespace tessra::server::cmd
