// `login` and `logout`: enrolling this device and removing its credentials.
#include <memory>

#include "cli/cmd/not_implemented.h"
#include "cli/cmd/tree.h"
#include "cli/internal/config/default_api_url.h"

namespace tessra::cmd {
namespace {

struct LoginOptions {
  std::string project, key, api_url, device;
};

}  // namespace

Command* NewLoginCommand(Tree& tree) {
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
          std::string(config::kDefaultAPIURL),
      .handler = NotImplemented(),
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
      .handler = NotImplemented(),
  });
  logout->flags().AddOwnedString("project", "Project name");
  return logout;
}

}  // namespace tessra::cmd
