// Where the server finds its admin token and root key file: a flag, systemd's credentials
// folder, or (for the admin token only) an environment variable. Never a flag value, which any
// user could read in the process list.
#pragma once

#include <string>

#include "server/cmd/handlers.h"
#include "shared/error.h"

namespace tessra::server::cmd {

// From --admin-token-file (one trailing line break dropped), else
// $CREDENTIALS_DIRECTORY/admin-token, else TESSRA_SERVER_ADMIN_TOKEN, else `fallbackFile` when
// one is given and exists (the operator's commands read the package's token file). Shorter
// than `minimum` bytes (or empty) is refused.
Result<std::string> ReadAdminToken(const ParsedFlags& flags, const Environment& environment,
                                   size_t minimum, const std::string& fallbackFile = "");

// --root-key-file, else $CREDENTIALS_DIRECTORY/root-key; empty when neither is there.
std::string RootKeyPath(const ParsedFlags& flags, const Environment& environment);

}  // namespace tessra::server::cmd
