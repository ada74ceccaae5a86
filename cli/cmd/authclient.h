// The credential chain: from stored or supplied credentials to an authenticated client.
#pragma once

#include <optional>
#include <string>

#include "cli/internal/client/client.h"
#include "shared/error.h"

namespace tessra::cmd {

// A client carrying a fresh access token for `project`.
Result<client::Client> newAuthedClient(const std::string& project,
                                       const std::string& api_url_override,
                                       const std::string& setup_key);

// The first refresh token that applies: TESSRA_REFRESH_TOKEN, enrollment with TESSRA_KEY, the
// keyring, or automatic enrollment with a setup key from the caller or ./tessra.yaml.
Result<std::string> resolveRefreshToken(const std::string& project, const std::string& api_url,
                                        const std::string& setup_key);

// The caller's setup key, else that of ./tessra.yaml when it names the same project; may be empty.
std::string resolveSetupKey(const std::string& project, const std::string& setup_key);

// The machine's host name; nullopt when it cannot be read.
std::optional<std::string> HostName();

}  // namespace tessra::cmd
