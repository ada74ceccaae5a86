// The handlers of the command table, one file each.
#pragma once

#include "server/cmd/command.h"

namespace tessra::server::cmd {

CommandResult RunInit(const ParsedFlags& flags, const Environment& environment);
CommandResult RunServe(const ParsedFlags& flags, const Environment& environment);
CommandResult RunDev(const ParsedFlags& flags, const Environment& environment);
CommandResult RunBackup(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRestore(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRotateRootKey(const ParsedFlags& flags, const Environment& environment);
CommandResult RunDevices(const ParsedFlags& flags, const Environment& environment);
CommandResult RunKeys(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRevokeDevice(const ParsedFlags& flags, const Environment& environment);
CommandResult RunRevokeKey(const ParsedFlags& flags, const Environment& environment);

}  // namespace tessra::server::cmd
