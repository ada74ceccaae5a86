// The credential chain: from stored or supplied credentials to an authenticated client.
#pragma once

#include <optional>
#include <string>

#include "cli/internal/client/client.h"
#include "shared/error.h"
#include "shared/projectfile/project_config.h"

namespace tessra::cmd {

// The API base URL of a command, and who chose it.
struct ApiUrl {
  std::string url;
  // The project file whose apiUrl chose `url` (empty when the caller chose it). Anyone may have
  // written that file: the project's stored login goes there only when it is the project's
  // recorded server, and an enrollment there is kept only when it names the server the user
  // reaches without the file.
  std::string project_file;
};

// A client carrying a fresh access token for `project`, at the URL that the caller chose
// (`api_url_override`, a flag) or else the project's saved one, TESSRA_API_URL or the default.
Result<client::Client> newAuthedClient(const std::string& project,
                                       const std::string& api_url_override,
                                       const std::string& setup_key);

// The same for the project, apiUrl and setupKey of the project file read from `path`.
Result<client::Client> newAuthedClientForProjectFile(const projectfile::ProjectConfig& file,
                                                     const std::string& path);

// The first refresh token that applies: TESSRA_REFRESH_TOKEN, enrollment with TESSRA_KEY, the
// keyring, or automatic enrollment with a setup key from the caller or ./tessra.yaml.
Result<std::string> resolveRefreshToken(const std::string& project, const ApiUrl& api,
                                        const std::string& setup_key);

// The caller's setup key, else that of ./tessra.yaml when it names the same project; may be empty.
std::string resolveSetupKey(const std::string& project, const std::string& setup_key);

// The machine's host name; nullopt when it cannot be read.
std::optional<std::string> HostName();

}  // namespace tessra::cmd
