#include "cli/cmd/authclient.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/internal/settings/settings.h"
#include "cli/internal/keyring/keyring.h"
#include "shared/projectfile/project_config.h"
#include "shared/quote.h"

namespace tessra::cmd {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::optional<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::string resolveSetupKey(const std::string& project, const std::string& setup_key) {
  if (!setup_key.empty()) return setup_key;
  auto file = projectfile::LoadProjectConfig("tessra.yaml");
  if (file && file->Project == project && !file->SetupKey.empty()) return file->SetupKey;
  return "";
}

Result<std::string> resolveRefreshToken(const std::string& project, const std::string& api_url,
                                        const std::string& setup_key) {
  if (std::string token = Env("TESSRA_REFRESH_TOKEN"); !token.empty()) return token;

  if (std::string key = Env("TESSRA_KEY"); !key.empty()) {
    auto enrolled = client::Enroll(api_url, key, project, "ci");
    if (!enrolled) return Wrap("enrolling with TESSRA_KEY", enrolled.error());
    return enrolled->RefreshToken;
  }

  if (auto stored = keyring::GetRefreshToken(project)) return *stored;

  const std::string key = resolveSetupKey(project, setup_key);
  if (key.empty()) {
    return Fail("not logged in to project " + shared::Quote(project) +
                " — run `tessra login --project " + project +
                " --key <setup-key>`, or add a read-only setupKey to tessra.yaml");
  }
  std::string device = HostName().value_or("");
  if (device.empty()) device = "auto-enrolled";
  auto enrolled = client::Enroll(api_url, key, project, device);
  if (!enrolled) return Wrap("auto-enrolling with setupKey from tessra.yaml", enrolled.error());
  // Storing is a convenience for later commands; without a keyring the token serves this one.
  if (keyring::SetRefreshToken(project, enrolled->RefreshToken)) {
    IgnoreError(settings::SaveProjectSettings(project, api_url, enrolled->DeviceID));
  }
  return enrolled->RefreshToken;
}

Result<client::Client> newAuthedClient(const std::string& project,
                                       const std::string& api_url_override,
                                       const std::string& setup_key) {
  const std::string api_url = settings::ResolveAPIURL(project, api_url_override);
  TRY_ASSIGN(const std::string refresh_token, resolveRefreshToken(project, api_url, setup_key));
  auto token = client::IssueToken(api_url, refresh_token);
  if (!token) return Wrap("obtaining access token", token.error());
  return client::New(api_url, token->AccessToken);
}

}  // namespace tessra::cmd
