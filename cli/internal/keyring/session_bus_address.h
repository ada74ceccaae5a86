// Finding the session bus: the environment, then the user's run-time directory, then
// dbus-launch. An address found in either of the latter is exported into the process
// environment so that programs started later reach the same bus. A bus that dbus-launch started
// for this process is stopped when the process ends, so that no bus and no keyring daemon
// activated on it outlive the command.
#pragma once

#include <string>

#include "shared/error.h"

namespace tessra::keyring {

// "/run/user/<uid>" of the current user.
std::string UserRuntimeDir();

// The session bus address. `runtime_dir` is searched for "bus" and "dbus-session" when
// DBUS_SESSION_BUS_ADDRESS is unset, empty or "autolaunch:".
Result<std::string> FindSessionBusAddress(const std::string& runtime_dir);

// Sends SIGTERM to each bus that dbus-launch started for this process (the pid it reported) and
// forgets it; a bus found any other way is never touched. Runs by itself when the process exits
// normally; a caller that ends the process otherwise (std::_Exit) calls it first. Idempotent.
void StopLaunchedBus();

}  // namespace tessra::keyring
