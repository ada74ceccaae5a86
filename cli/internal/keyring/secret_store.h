// The refresh-token entries in the Secret Service, over a given bus connection. Each item
// carries the attributes service="tessra" and username=<project>.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/keyring/bus_connection.h"
#include "shared/error.h"

namespace tessra::keyring {

// The token of `project`; fails when there is no entry or it cannot be unlocked.
Result<std::string> ReadRefreshToken(BusConnection& bus, std::string_view project);

// Creates or replaces the entry of `project`.
Result<void> WriteRefreshToken(BusConnection& bus, std::string_view project,
                               std::string_view token);

// Deletes the first entry of `project` that the Secret Service lists.
Result<void> RemoveRefreshToken(BusConnection& bus, std::string_view project);

}  // namespace tessra::keyring
