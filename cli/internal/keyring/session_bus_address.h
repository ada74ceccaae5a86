// Finding the session bus: the environment, then the user's run-time directory, then
// dbus-launch. An address found in either of the latter is exported into the process
// environment so that programs started later reach the same bus.
#pragma once

#include <string>

#include "shared/error.h"

namespace tessra::keyring {

// "/run/user/<uid>" of the current user.
std::string UserRuntimeDir();

// The session bus address. `runtime_dir` is searched for "bus" and "dbus-session" when
// DBUS_SESSION_BUS_ADDRESS is unset, empty or "autolaunch:".
Result<std::string> FindSessionBusAddress(const std::string& runtime_dir);

}  // namespace tessra::keyring
