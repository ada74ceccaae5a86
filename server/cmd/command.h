// One subcommand of tessra-server: its name, what it does, its flags and its handler.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "server/cmd/flags.h"
#include "shared/error.h"

namespace tessra::server::cmd {

// Where serve keeps its data unless told otherwise.
inline constexpr std::string_view kDefaultDataDir = "/var/lib/tessra-server";

// The process's environment, read once at start.
using Environment = std::map<std::string, std::string>;

// Why a command did not succeed: a fault in its command line (exit status 2, with the command's
// help) or in carrying it out (exit status 1).
struct CommandFailure {
  Error error;
  bool usage = false;
};
using CommandResult = std::expected<int, CommandFailure>;

inline std::unexpected<CommandFailure> UsageFailure(std::string message) {
  return std::unexpected(CommandFailure{Error(std::move(message)), true});
}
inline std::unexpected<CommandFailure> RunFailure(Error error) {
  return std::unexpected(CommandFailure{std::move(error), false});
}

struct Command {
  std::string_view name;
  std::string_view arguments;  // positional arguments in the usage line, such as "FILE"
  std::string_view summary;    // one line for the command list
  std::string_view description;
  std::span<const FlagSpec> flags;
  // The exit status, or a failure that Main prints.
  CommandResult (*run)(const ParsedFlags& flags, const Environment& environment);
};

// Every command, in the order of the help text.
std::span<const Command> Commands();

// The full help of one command: usage line, description, flags, and the environment note.
std::string CommandHelp(const Command& command);

}  // namespace tessra::server::cmd
