/*
 * Holds the fixed tables of environment variables and files that the command pages document, each
 * with the command paths it concerns, and decides whether an entry belongs on a given command's
 * page. Three shared path lists are reused across entries, and With copies one of them with a
 * single path added. Concerns puts an entry on a page when either path is a whole-word prefix of
 * the other. So a group's page shows what its subcommands read, and a subcommand's page shows what
 * its group's entries list. Both tables are built once, on their first call, as function-local
 * statics.
 */
#include "cli/manpages/environment.h"

namespace tessra::manpages {
namespace {

using Paths = std::vector<std::string_view>;

// Commands that talk to the service; those that use a project's saved login and settings
// (`project create` takes its URL from its flag or the built-in default alone); and those that
// trade a refresh token for an access token.
const Paths kService = {"tessra login", "tessra logout", "tessra secret", "tessra run",
                        "tessra project"};
// Unlike kService, this names only setup-key and rotate-key under project, so `tessra project
// create` matches neither path here, while the `tessra project` group page still matches both.
const Paths kLogin = {"tessra login", "tessra logout", "tessra secret", "tessra run",
                      "tessra project setup-key", "tessra project rotate-key"};
const Paths kToken = {"tessra secret", "tessra run", "tessra project setup-key",
                      "tessra project rotate-key"};

// The list is taken by value, so the shared list stays unchanged; With(kToken, "tessra init")
// yields kToken's four paths followed by "tessra init".
Paths With(Paths paths, std::string_view more) {
  paths.push_back(more);
  return paths;
}

// Whole-word prefix test: "tessra secret get" is within "tessra secret", but "tessra secrets" is
// not, because the character after the prefix must be a space unless the two strings are equal.
bool Within(std::string_view path, std::string_view ancestor) {
  return path.starts_with(ancestor) &&
         (path.size() == ancestor.size() || path[ancestor.size()] == ' ');
}

}  // namespace

const std::vector<Entry>& EnvironmentEntries() {
  // Built on first call; every field views a string literal, so the views stay valid for the whole
  // run.
  static const std::vector<Entry> entries = {
      {"TESSRA_API_URL",
       "The API base URL when neither --api-url, the project file nor the saved settings name "
       "one.",
       kLogin},
      {"TESSRA_REFRESH_TOKEN",
       "A refresh token to use instead of the keyring, for build jobs and machines without a "
       "keyring. Nothing is read from or written to the keyring; each command trades the token "
       "for an access token (one request).",
       kToken},
      {"TESSRA_KEY",
       "A setup key to enroll with, as the device \"ci\", when TESSRA_REFRESH_TOKEN is unset; "
       "the keyring is not used and nothing is stored. Each command enrolls anew: one more "
       "request, and one more device on the service, per command.",
       kToken},
      {"TESSRA_ADMIN_TOKEN",
       "The global admin token, when --admin-token is not given.",
       {"tessra project create", "tessra project setup-key"}},
      {"TESSRA_COMPLETION_DESCRIPTIONS",
       "Set to false, completion offers names without their descriptions.",
       {"tessra completion"}},
      {"BASH_COMP_DEBUG_FILE",
       "A file to which completion appends its debugging notes.",
       {"tessra completion"}},
      {"DBUS_SESSION_BUS_ADDRESS",
       "The D-Bus session bus on which the keyring (the Secret Service) is reached. When it is "
       "unset and no bus is found otherwise, a bus is started with dbus-launch and stopped again "
       "when tessra ends.",
       kLogin},
      {"SSL_CERT_FILE, SSL_CERT_DIR",
       "SSL_CERT_FILE names a file of trusted root certificates, trusted besides those of the "
       "certificate directory; SSL_CERT_DIR names that directory, in place of the system's "
       "(/etc/ssl/certs). With SSL_CERT_FILE alone, the system's roots still count.",
       kService},
      {"HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy",
       "The proxy for https and for http URLs; the upper-case name wins when both are set.",
       kService},
      {"NO_PROXY, no_proxy",
       "Hosts reached without a proxy, separated by commas: names (with their subdomains), "
       "addresses, networks, or * for every host. Loopback is never reached through a proxy.",
       kService},
      {"HOME", "The folder that holds the settings folder .tessra.", kLogin},
      {"PATH", "Where the command given to run is looked up.", {"tessra run"}},
  };
  return entries;
}

// The tessra.yaml entry adds init to the token commands, since init writes that file.
const std::vector<Entry>& FileEntries() {
  static const std::vector<Entry> entries = {
      {"~/.tessra/config.json",
       "The settings: each project's API base URL and device id, written by login and by "
       "automatic enrollment. Refresh tokens are kept in the keyring, never in this file.",
       kLogin},
      {"tessra.yaml",
       "The project file in the working directory: the project's name, its API base URL, an "
       "optional setup key for automatic enrollment, and the variables to fill from secrets. "
       "Written by init.",
       With(kToken, "tessra init")},
  };
  return entries;
}

bool Concerns(const Entry& entry, std::string_view path) {
  for (std::string_view command : entry.commands) {
    // Checked both ways: Within(path, command) puts the entry on pages below a listed command, and
    // Within(command, path) puts it on the pages of groups above it. For path "tessra project" and
    // TESSRA_ADMIN_TOKEN, the second test matches "tessra project create". For path "tessra",
    // every entry matches, since every listed path starts with "tessra ".
    if (Within(path, command) || Within(command, path)) return true;
  }
  // An entry whose command list is empty concerns no page.
  return false;
}

}  // namespace tessra::manpages
