// `login` and `logout`: enrolling this device and removing its credentials.
#include "cli/cmd/authclient.h"
#include "cli/cmd/output.h"
#include "cli/cmd/tree.h"
#include "cli/internal/client/client.h"
#include "cli/internal/settings/settings.h"
#include "cli/internal/settings/default_api_url.h"
#include "cli/internal/keyring/keyring.h"
#include "shared/quote.h"

namespace tessra::cmd {
namespace {

using shared::Quote;

// The login flags fill these fields during parsing, and the handler reads them afterwards.
struct LoginOptions {
  std::string project, key, api_url, device;
};

// Enrollment goes in three steps: the setup key is exchanged, the refresh token is stored, and the
// URL and device ID are saved. The first failure stops the rest.
Result<void> Login(const LoginOptions& options) {
  if (options.project.empty() || options.key.empty()) {
    return Fail("--project and --key are required");
  }
  // This one URL serves enrollment, the rollback revoke and the saved settings alike.
  const std::string api_url = settings::ResolveAPIURL(options.project, options.api_url);
  // Without --device the host name is used, or an empty name if the host name cannot be read.
  const std::string device =
      options.device.empty() ? HostName().value_or("") : options.device;
  auto enrolled = client::Enroll(api_url, options.key, options.project, device);
  if (!enrolled) return Wrap("enrollment failed", enrolled.error());
  if (auto stored = keyring::SetRefreshToken(options.project, enrolled->RefreshToken); !stored) {
    // Nothing holds the new token: end the device rather than leave it enrolled at the service.
    IgnoreError(client::Revoke(api_url, enrolled->RefreshToken));
    // The revoke's outcome is ignored, so the error the user sees is the keyring failure.
    return Wrap("storing refresh token in keychain", stored.error());
  }
  if (auto saved = settings::SaveProjectSettings(options.project, api_url, enrolled->DeviceID);
      !saved) {
    return Wrap("saving project settings", saved.error());
  }
  // Role is escaped before it reaches the terminal, and Quote wraps the device and project names.
  return Print("Enrolled device " + Quote(device) + " for project " + Quote(options.project) +
               " (role: " + shared::EscapeControls(enrolled->Role) + ").\n" +
               "Refresh token stored in your OS keychain. The setup key was not saved.\n");
}

// Logout reads --project by name from the flag's own storage, because this command binds no
// options struct.
Result<void> Logout(const Command& command) {
  const std::string project = command.flags().StringValue("project");
  if (project.empty()) return Fail("--project is required");
  auto token = keyring::GetRefreshToken(project);
  // Missing credentials are only reported on standard error, and the command still succeeds.
  if (!token) {
    PrintError("No credentials found for project " + Quote(project) + "\n");
    return {};
  }
  // The URL is resolved with an empty flag value because logout has no --api-url. A failed
  // revocation only warns, and the local token is still deleted.
  if (auto revoked = client::Revoke(settings::ResolveAPIURL(project, ""), *token); !revoked) {
    PrintError("warning: server revocation failed: " + revoked.error().message() + "\n");
  }
  // The user asked to be logged out: a token the keyring would not delete changes nothing here.
  IgnoreError(keyring::DeleteRefreshToken(project));
  return Print("Logged out from project " + Quote(project) + "\n");
}

}  // namespace

Command* NewLoginCommand(Tree& tree) {
  // Keep gives the options the tree's lifetime, which the handler's reference and the four flag
  // pointers need.
  LoginOptions& options = tree.Keep<LoginOptions>();
  Command* login = tree.New({
      .use = "login",
      .short_help = "Enroll this device using a one-time setup key",
      .long_help =
          "Exchanges the project setup key for a device-bound refresh token and stores\n"
          "it in your OS keychain. The setup key is used only for this enrollment and is\n"
          "never saved to disk.\n"
          "\n"
          "The refresh token is later exchanged for short-lived access tokens automatically.\n"
          "\n"
          "Example:\n"
          "  tessra login --project payments-service --key <setup-key> --api-url " +
          std::string(settings::kDefaultAPIURL),
      .handler = [&options](Command&, const std::vector<std::string>&) { return Login(options); },
  });
  FlagSet& flags = login->flags();
  flags.AddString("project", "Project name", &options.project);
  flags.AddString("key", "One-time setup key", &options.key);
  flags.AddString("api-url", "API base URL", &options.api_url);
  flags.AddString("device", "Device name (defaults to hostname)", &options.device);
  return login;
}

Command* NewLogoutCommand(Tree& tree) {
  Command* logout = tree.New({
      .use = "logout",
      .short_help = "Revoke this device and remove its refresh token",
      .long_help = "Revokes this device's refresh token on the server and removes it from your\n"
                   "OS keychain.\n"
                   "\n"
                   "Example:\n"
                   "  tessra logout --project payments-service",
      .handler = [](Command& command, const std::vector<std::string>&) { return Logout(command); },
  });
  // This is the only flag, and Logout reads it back with StringValue.
  logout->flags().AddOwnedString("project", "Project name");
  return logout;
}

}  // namespace tessra::cmd
