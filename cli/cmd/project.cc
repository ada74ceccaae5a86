// `project create|setup-key|rotate-key`: creating projects and handing out setup keys.
#include <cstdlib>

#include "cli/cmd/authclient.h"
#include "cli/cmd/output.h"
#include "cli/cmd/tree.h"
#include "cli/internal/client/client.h"
#include "cli/internal/settings/default_api_url.h"
#include "cli/internal/settings/settings.h"
#include "shared/http/url_password.h"
#include "shared/quote.h"

namespace tessra::cmd {
namespace {

// One instance backs all three subcommands, and only one subcommand runs per invocation, so
// api_url holds only the value given to that one.
struct ProjectOptions {
  std::string api_url;  // shared by the three subcommands
  bool readonly = false;
  bool admin = false;
  // An empty value here falls back to TESSRA_ADMIN_TOKEN in AdminToken.
  std::string admin_token;  // setup-key only; create keeps its own inside the flag
  // Each subcommand binds its own --quiet to its own field.
  bool setup_key_quiet = false;
  bool rotate_quiet = false;
};

constexpr const char* kAdminTokenHelp = "Global admin token (or set TESSRA_ADMIN_TOKEN)";
constexpr const char* kQuietHelp = "Print only the new setup key (for scripting)";

using shared::EscapeControls;
using shared::Quote;
using shared::ShellWord;
using Args = std::vector<std::string>;

// A non-empty flag value takes precedence over TESSRA_ADMIN_TOKEN, and with neither the result is
// empty.
std::string AdminToken(const std::string& flag_value) {
  if (!flag_value.empty()) return flag_value;
  const char* env = std::getenv("TESSRA_ADMIN_TOKEN");
  return env != nullptr ? env : "";
}

// args[0] is read without a check; the command's ArgRule::Exactly(1) declares exactly one word.
Result<void> CreateProject(const ProjectOptions& options, const Command& command,
                           const Args& args) {
  // create keeps --admin-token inside its flag, so the value is read back by name.
  const std::string token = AdminToken(command.flags().StringValue("admin-token"));
  // Creation never consults saved settings or TESSRA_API_URL: a new project has none yet.
  const std::string base_url =
      options.api_url.empty() ? std::string(settings::kDefaultAPIURL) : options.api_url;
  // The token may be empty when neither the flag nor the environment supplies one.
  TRY_ASSIGN(const auto created, client::New(base_url, token).CreateProject(args[0]));
  // The setup key from the server is escaped for display, ShellWord quotes each word of the
  // suggested command, and any password in the URL is masked in the hint.
  return Print("Project " + Quote(created.Project) + " created.\n\n" +
               "  Setup key (admin): " + EscapeControls(created.SetupKey) + "\n\n" +
               "This key is shown only once. Save it now, then run:\n" +
               "  tessra login --project " + ShellWord(created.Project) + " --key " +
               ShellWord(created.SetupKey) + " --api-url " +
               ShellWord(shared::http::MaskUrlPassword(base_url)) + "\n");
}

// With an admin token the client uses that token directly. Without one, newAuthedClient
// authenticates with the device's own credentials.
Result<void> IssueSetupKey(const ProjectOptions& options, const Args& args) {
  const std::string& project = args[0];
  const std::string token = AdminToken(options.admin_token);
  std::optional<client::Client> api;
  if (!token.empty()) {
    api = client::New(settings::ResolveAPIURL(project, options.api_url), token);
  } else {
    TRY_ASSIGN(api, newAuthedClient(project, options.api_url, ""));
  }
  // --admin takes precedence over --readonly: both flags give "admin", and neither gives
  // "writeonly".
  const char* role = options.admin ? "admin" : options.readonly ? "readonly" : "writeonly";
  TRY_ASSIGN(const auto issued, api->IssueSetupKey(project, role));
  const std::string key = EscapeControls(issued.SetupKey);
  // Quiet output is just the escaped key and a newline, for scripts to capture.
  if (options.setup_key_quiet) return Print(key + "\n");
  std::string text = "New " + EscapeControls(issued.Role) + " setup key for project " +
                     Quote(issued.Project) + ":\n\n  " + key + "\n\n";
  // The hint follows the role the server reports, which may differ from the role requested.
  if (issued.Role == "writeonly") {
    text += "This key is write-only (cannot read secrets). Commit it to tessra.yaml:\n"
            "  setupKey: " + key + "\n";
  } else {
    text += "Save this key now — it is shown only once.\n";
  }
  return Print(text);
}

Result<void> RotateKey(const ProjectOptions& options, const Args& args) {
  const std::string& project = args[0];
  // Rotation always authenticates with the device's credentials; the command has no admin token
  // flag.
  TRY_ASSIGN(client::Client api, newAuthedClient(project, options.api_url, ""));
  TRY_ASSIGN(const auto rotated, api.RotateKey(project));
  // Quiet output is just the escaped new key.
  if (options.rotate_quiet) return Print(EscapeControls(rotated.SetupKey) + "\n");
  return Print("New setup key for project " + Quote(project) + ":\n\n  " +
               EscapeControls(rotated.SetupKey) + "\n\n" +
               "Old key has been revoked. Update your local credentials:\n" +
               "  tessra login --project " + ShellWord(project) + " --key " +
               ShellWord(rotated.SetupKey) + "\n");
}

}  // namespace

// The project group has no handler of its own. Its three subcommands share one ProjectOptions that
// the tree keeps.
Command* NewProjectCommand(Tree& tree) {
  ProjectOptions& options = tree.Keep<ProjectOptions>();
  Command* project =
      tree.New({.use = "project", .short_help = "Manage projects (create, setup-key, rotate-key)"});

  Command* create = tree.New({
      .use = "create <name>",
      .short_help = "Create a new project and print its initial admin setup key",
      .long_help = "Creates a new project on the remote API and returns the admin setup key.\n"
                   "The key is shown exactly once — save it immediately. Then store it with:\n"
                   "\n"
                   "  tessra login --project <name> --key <setup-key>",
      .args = ArgRule::Exactly(1),
      .handler = [&options](Command& command, const Args& args) {
        return CreateProject(options, command, args);
      },
  });
  // create never reads saved settings, and an empty --api-url falls back to the default URL.
  create->flags().AddString("api-url", "API base URL", &options.api_url);
  // This flag's storage is the flag's own, unlike the setup-key command's --admin-token, which
  // writes to ProjectOptions.
  create->flags().AddOwnedString("admin-token", kAdminTokenHelp);

  Command* setup_key = tree.New({
      .use = "setup-key <project>",
      .short_help = "Mint a new setup key for a project (default: write-only)",
      .long_help =
          "Mints a new setup key for an existing project. Requires admin authorization\n"
          "(an admin-enrolled device, or --admin-token / TESSRA_ADMIN_TOKEN).\n"
          "\n"
          "By default the key is WRITE-ONLY: it can enroll a device and add/update secrets\n"
          "but cannot read them, so it is safe to commit into a repo's tessra.yaml. Use\n"
          "--readonly for a read-capable key (e.g. for runtime injection with tessra run).\n"
          "\n"
          "Example:\n"
          "  tessra project setup-key payments-service            # write-only (commit this)\n"
          "  tessra project setup-key payments-service --readonly # read-only (runtime)",
      .args = ArgRule::Exactly(1),
      .handler = [&options](Command&, const Args& args) { return IssueSetupKey(options, args); },
  });
  setup_key->flags().AddString("api-url", "API base URL (overrides saved)", &options.api_url);
  setup_key->flags().AddBool("readonly", 0, "Mint a read-only key instead of write-only",
                             &options.readonly);
  // When this is set, it outranks --readonly in IssueSetupKey.
  setup_key->flags().AddBool("admin", 0, "Mint an admin key (full access)", &options.admin);
  setup_key->flags().AddString("admin-token", kAdminTokenHelp, &options.admin_token);
  setup_key->flags().AddBool("quiet", 'q', kQuietHelp, &options.setup_key_quiet);

  Command* rotate = tree.New({
      .use = "rotate-key <project>",
      .short_help = "Rotate the admin setup key for a project",
      .long_help = "Generates a new admin setup key for the project, then revokes the old one.\n"
                   "After rotation, update your credentials:\n"
                   "\n"
                   "  tessra login --project <project> --key <new-key>",
      .args = ArgRule::Exactly(1),
      .handler = [&options](Command&, const Args& args) { return RotateKey(options, args); },
  });
  rotate->flags().AddString("api-url", "API base URL (overrides saved)", &options.api_url);
  rotate->flags().AddBool("quiet", 'q', kQuietHelp, &options.rotate_quiet);

  // Subcommands are attached only after all their flags are bound.
  for (Command* sub : {create, setup_key, rotate}) project->Attach(sub);
  return project;
}

}  // namespace tessra::cmd
