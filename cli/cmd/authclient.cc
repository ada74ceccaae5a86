#include "cli/cmd/authclient.h"

#include <limits.h>
#include <unistd.h>

#include <fmt/core.h>

#include "cli/internal/keyring/keyring.h"
#include "cli/internal/settings/settings.h"
#include "shared/environment.h"
#include "shared/http/curl_url.h"
#include "shared/http/url_password.h"
#include "shared/quote.h"

namespace tessra::cmd {
namespace {

// Same scheme, host and port, as the transfer would read them; a URL that cannot be read is
// no known server.
bool SameServer(const std::string& a, const std::string& b) {
  auto first = shared::http::ParseUrl(a);
  auto second = shared::http::ParseUrl(b);
  return first && second && first->Scheme() == second->Scheme() &&
         first->Hostname() == second->Hostname() && first->Port() == second->Port();
}

// The stored login of `project` was made with its recorded server; a project file may not send
// it anywhere else.
Result<void> CheckStoredLoginGoesTo(const std::string& project, const ApiUrl& api) {
  const std::string recorded = settings::ResolveAPIURL(project, "");
  if (SameServer(api.url, recorded)) return {};
  // Both URLs quoted and masked: the file's may carry a password or text that fakes a line.
  return Fail(fmt::format(
      "{} points project {} at {}, but its login is with {}; the stored credential is "
      "not sent there (if that server is yours, log in to it with --api-url)",
      api.project_file, shared::Quote(project), shared::Quote(shared::http::MaskUrlPassword(api.url)),
      shared::Quote(shared::http::MaskUrlPassword(recorded))));
}

// A project file names another server than the one the user reaches without it: the project's
// saved URL, else TESSRA_API_URL, else the built-in one.
bool PointsAwayFromOwnServer(const std::string& project, const ApiUrl& api) {
  return !api.project_file.empty() && !SameServer(api.url, settings::ResolveAPIURL(project, ""));
}

Result<client::Client> Authenticate(const std::string& project, const ApiUrl& api,
                                    const std::string& setup_key) {
  TRY_ASSIGN(const std::string refresh_token, resolveRefreshToken(project, api, setup_key));
  auto token = client::IssueToken(api.url, refresh_token);
  if (!token) return Wrap("obtaining access token", token.error());
  return client::New(api.url, token->AccessToken);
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

Result<std::string> resolveRefreshToken(const std::string& project, const ApiUrl& api,
                                        const std::string& setup_key) {
  if (const char* token = shared::NonEmptyEnv("TESSRA_REFRESH_TOKEN")) return std::string(token);

  if (const char* key = shared::NonEmptyEnv("TESSRA_KEY")) {
    auto enrolled = client::Enroll(api.url, key, project, "ci");
    if (!enrolled) return Wrap("enrolling with TESSRA_KEY", enrolled.error());
    return enrolled->RefreshToken;
  }

  if (auto stored = keyring::GetRefreshToken(project)) {
    if (!api.project_file.empty()) TRY(CheckStoredLoginGoesTo(project, api));
    return *stored;
  }

  const std::string key = resolveSetupKey(project, setup_key);
  if (key.empty()) {
    return Fail("not logged in to project " + shared::Quote(project) +
                " — run `tessra login --project " + shared::ShellWord(project) +
                " --key <setup-key>`, or add a read-only setupKey to tessra.yaml");
  }
  std::string device = HostName().value_or("");
  if (device.empty()) device = "auto-enrolled";
  auto enrolled = client::Enroll(api.url, key, project, device);
  if (!enrolled) return Wrap("auto-enrolling with setupKey from tessra.yaml", enrolled.error());
  // Kept, the token and URL would make the repository's server the project's own: its later
  // commands and its next login would go there.
  if (PointsAwayFromOwnServer(project, api)) return enrolled->RefreshToken;
  // Storing is a convenience for later commands; without a keyring the token serves this one.
  if (keyring::SetRefreshToken(project, enrolled->RefreshToken)) {
    IgnoreError(settings::SaveProjectSettings(project, api.url, enrolled->DeviceID));
  }
  return enrolled->RefreshToken;
}

Result<client::Client> newAuthedClient(const std::string& project,
                                       const std::string& api_url_override,
                                       const std::string& setup_key) {
  return Authenticate(project, {.url = settings::ResolveAPIURL(project, api_url_override)},
                      setup_key);
}

Result<client::Client> newAuthedClientForProjectFile(const projectfile::ProjectConfig& file,
                                                     const std::string& path) {
  const ApiUrl api{.url = settings::ResolveAPIURL(file.Project, file.APIURL),
                   .project_file = file.APIURL.empty() ? "" : path};
  return Authenticate(file.Project, api, file.SetupKey);
}

}  // namespace tessra::cmd
