// `project create|setup-key|rotate-key`: creating projects and handing out setup keys.
#include "cli/cmd/not_implemented.h"
#include "cli/cmd/tree.h"

namespace tessra::cmd {
namespace {

struct ProjectOptions {
  std::string api_url;  // shared by the three subcommands
  bool readonly = false;
  bool admin = false;
  std::string admin_token;  // setup-key only; create keeps its own inside the flag
  bool setup_key_quiet = false;
  bool rotate_quiet = false;
};

constexpr const char* kAdminTokenHelp = "Global admin token (or set TESSRA_ADMIN_TOKEN)";
constexpr const char* kQuietHelp = "Print only the new setup key (for scripting)";

}  // namespace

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
      .handler = NotImplemented(),
  });
  create->flags().AddString("api-url", "API base URL", &options.api_url);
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
      .handler = NotImplemented(),
  });
  setup_key->flags().AddString("api-url", "API base URL (overrides saved)", &options.api_url);
  setup_key->flags().AddBool("readonly", 0, "Mint a read-only key instead of write-only",
                             &options.readonly);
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
      .handler = NotImplemented(),
  });
  rotate->flags().AddString("api-url", "API base URL (overrides saved)", &options.api_url);
  rotate->flags().AddBool("quiet", 'q', kQuietHelp, &options.rotate_quiet);

  for (Command* sub : {create, setup_key, rotate}) project->Attach(sub);
  return project;
}

}  // namespace tessra::cmd
