// The handlers of the command table, one file each, and which one runs which command.
#pragma once

#include <expected>
#include <map>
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

// The exit status, or a failure that Main prints.
using Handler = CommandResult (*)(const ParsedFlags& flags, const Environment& environment);

// The handler of the command named `name` in the table (command.h); null for no such command.
Handler HandlerOf(std::string_view name);

CommandResult RunInit(const ParsedFlags& flags, const Environment& environment);
CommandResult RunServe(const ParsedFlags& flags, const Environment& environment);
CommandResult RunDev(const ParsedFlags& flags, const Environment& environment);
CommandResult RunBackup(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRestore(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRotateRootKey(const ParsedFlags& flags, const Environment& environment);
CommandResult RunProjects(const ParsedFlags& flags, const Environment& environment);
CommandResult RunDeleteProject(const ParsedFlags& flags, const Environment& environment);
CommandResult RunDevices(const ParsedFlags& flags, const Environment& environment);
CommandResult RunKeys(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRevokeDevice(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRevokeKey(const ParsedFlags& flags, const Environment& environment);
CommandResult RunStatus(const ParsedFlags& flags, const Environment& environment);

}  // namespace tessra::server::cmd
