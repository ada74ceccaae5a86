// `secret set|get|list|rm`: reading and changing single secrets.
#include "cli/cmd/not_implemented.h"
#include "cli/cmd/tree.h"

namespace tessra::cmd {
namespace {

struct SecretOptions {
  std::string project;  // shared by the four subcommands
  std::string api_url;  // shared by the four subcommands
  bool quiet = false;
  bool from_stdin = false;
};

constexpr const char* kSetLongHelp =
    "Set a secret value (admin key required).\n"
    "\n"
    "The value may be passed as a positional argument, or read from stdin when the\n"
    "argument is omitted (or when --stdin is given). Reading from stdin keeps the\n"
    "plaintext value out of the process table, shell history, and command logs, so\n"
    "it is the preferred way to store real secrets:\n"
    "\n"
    "  tessra secret set stripe-key --project payments-service < value.txt\n"
    "  printf '%s' \"$VALUE\" | tessra secret set stripe-key --project payments-service";

}  // namespace

Command* NewSecretCommand(Tree& tree) {
  SecretOptions& options = tree.Keep<SecretOptions>();
  Command* secret = tree.New({.use = "secret", .short_help = "Manage secrets (set, get, list, rm)"});

  Command* set = tree.New({.use = "set <key> [value]",
                           .short_help = "Set a secret value (admin key required)",
                           .long_help = kSetLongHelp,
                           .args = ArgRule::Between(1, 2),
                           .handler = NotImplemented()});
  Command* get = tree.New({.use = "get <key>",
                           .short_help = "Get a secret value",
                           .args = ArgRule::Exactly(1),
                           .handler = NotImplemented()});
  Command* list = tree.New({.use = "list",
                            .short_help = "List secret keys for a project",
                            .handler = NotImplemented()});
  Command* rm = tree.New({.use = "rm <key>",
                          .aliases = {"delete"},
                          .short_help = "Delete a secret (admin key required)",
                          .args = ArgRule::Exactly(1),
                          .handler = NotImplemented()});
  for (Command* sub : {set, get, list, rm}) {
    sub->flags().AddString("project", "Project name", &options.project).required = true;
    sub->flags().AddString("api-url", "API base URL (overrides saved value)", &options.api_url);
    secret->Attach(sub);
  }
  list->flags().AddBool("quiet", 'q', "Print only secret keys, one per line (for scripting)",
                        &options.quiet);
  set->flags().AddBool(
      "stdin", 0,
      "Read the secret value from stdin instead of an argument (keeps it out of argv/shell history)",
      &options.from_stdin);
  return secret;
}

}  // namespace tessra::cmd
