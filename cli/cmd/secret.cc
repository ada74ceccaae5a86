// `secret set|get|list|rm`: reading and changing single secrets.
#include <unistd.h>

#include "cli/cmd/authclient.h"
#include "cli/cmd/output.h"
#include "cli/cmd/tree.h"
#include "shared/file_io.h"
#include "shared/quote.h"

namespace tessra::cmd {
namespace {

// Flag storage kept by the tree for the whole secret family; the subcommands' flags write into
// these fields.
struct SecretOptions {
  std::string project;  // shared by the four subcommands
  std::string api_url;  // shared by the four subcommands
  // Registered only on list, as --quiet / -q.
  bool quiet = false;
  // Registered only on set, as --stdin.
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

using shared::EscapeControls;
using shared::Quote;

using Args = std::vector<std::string>;

// The value from standard input (with --stdin or without a value argument), else the argument.
Result<std::string> ChooseValue(const SecretOptions& options, const Args& args) {
  // The argument is used only when --stdin is absent and both key and value were given; with
  // --stdin, a value argument is ignored.
  if (!options.from_stdin && args.size() == 2) return args[1];
  auto input = shared::ReadAll(STDIN_FILENO);
  if (!input) return Wrap("reading secret value from stdin", input.error());
  std::string value = std::move(*input);
  // At most one trailing \n and then one \r are dropped. So "v\r\n" becomes "v", while "v\n\n"
  // keeps one newline as "v\n", and all inner content stays.
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  return value;
}

// "%-30s": padded with blanks to 30 characters (not bytes); longer texts stay whole.
std::string PadTo30(const std::string& text) {
  // Characters are counted by decoding one rune at a time, so a multibyte character counts once.
  // Example: a 28-character key gets 2 blanks.
  size_t characters = 0;
  for (std::string_view rest = text; !rest.empty(); ++characters) {
    rest.remove_prefix(shared::DecodeRune(rest).length);
  }
  // Keys of 30 or more characters get no padding, so their "updated:" column shifts right.
  return characters >= 30 ? text : text + std::string(30 - characters, ' ');
}

Result<void> SetSecret(const SecretOptions& options, const Args& args) {
  // The value is read before any client is made, so a failed stdin read stops the command first.
  TRY_ASSIGN(const std::string value, ChooseValue(options, args));
  TRY_ASSIGN(client::Client api, newAuthedClient(options.project, options.api_url, ""));
  TRY(api.SetSecret(options.project, args[0], value));
  // Only the key and the project are echoed; the value itself is never printed.
  return Print("Secret " + Quote(args[0]) + " set for project " + Quote(options.project) + "\n");
}

Result<void> GetSecret(const SecretOptions& options, const Args& args) {
  TRY_ASSIGN(client::Client api, newAuthedClient(options.project, options.api_url, ""));
  TRY_ASSIGN(const std::string value, api.GetSecret(options.project, args[0]));
  // The value is printed as returned plus a line break, without the control escaping used for keys
  // in list.
  return Print(value + "\n");
}

Result<void> ListSecrets(const SecretOptions& options) {
  TRY_ASSIGN(client::Client api, newAuthedClient(options.project, options.api_url, ""));
  TRY_ASSIGN(const auto entries, api.ListSecrets(options.project));
  std::string text;
  if (options.quiet) {
    // Quiet output is one escaped key per line, and for an empty project it prints nothing at all.
    for (const auto& entry : entries) text += EscapeControls(entry.Key) + "\n";
  } else if (entries.empty()) {
    text = "No secrets found for project " + Quote(options.project) + "\n";
  } else {
    text = "Secrets for project " + Quote(options.project) + ":\n";
    for (const auto& entry : entries) {
      const std::string key = EscapeControls(entry.Key);
      // An entry without an update time is listed by its key alone, unpadded.
      text += entry.UpdatedAt.empty() ? "  " + key + "\n"
                                      : "  " + PadTo30(key) + "  updated: " +
                                            EscapeControls(entry.UpdatedAt) + "\n";
    }
  }
  return Print(text);
}

Result<void> DeleteSecret(const SecretOptions& options, const Args& args) {
  TRY_ASSIGN(client::Client api, newAuthedClient(options.project, options.api_url, ""));
  TRY(api.DeleteSecret(options.project, args[0]));
  return Print("Secret " + Quote(args[0]) + " deleted from project " + Quote(options.project) +
               "\n");
}

}  // namespace

Command* NewSecretCommand(Tree& tree) {
  SecretOptions& options = tree.Keep<SecretOptions>();
  Command* secret = tree.New({.use = "secret", .short_help = "Manage secrets (set, get, list, rm)"});

  Command* set = tree.New({.use = "set <key> [value]",
                           .short_help = "Set a secret value (admin key required)",
                           .long_help = kSetLongHelp,
                           .args = ArgRule::Between(1, 2),
                           .handler = [&options](Command&, const Args& args) {
                             return SetSecret(options, args);
                           }});
  Command* get = tree.New({.use = "get <key>",
                           .short_help = "Get a secret value",
                           .args = ArgRule::Exactly(1),
                           .handler = [&options](Command&, const Args& args) {
                             return GetSecret(options, args);
                           }});
  Command* list = tree.New({.use = "list",
                            .short_help = "List secret keys for a project",
                            .handler = [&options](Command&, const Args&) {
                              return ListSecrets(options);
                            }});
  Command* rm = tree.New({.use = "rm <key>",
                          .aliases = {"delete"},
                          .short_help = "Delete a secret (admin key required)",
                          .args = ArgRule::Exactly(1),
                          .handler = [&options](Command&, const Args& args) {
                            return DeleteSecret(options, args);
                          }});
  // Every subcommand gets its own --project and --api-url, all bound to the same two fields.
  // --project is marked required, so CheckRequiredFlags rejects any of the four invocations
  // without it.
  for (Command* sub : {set, get, list, rm}) {
    sub->flags().AddString("project", "Project name", &options.project).required = true;
    sub->flags().AddString("api-url", "API base URL (overrides saved value)", &options.api_url);
    secret->Attach(sub);
  }
  list->flags().AddBool("quiet", 'q', "Print only secret keys, one per line (for scripting)",
                        &options.quiet);
  // A shorthand of 0 means there is no short form; FlagListing prints such a flag on a long-only
  // line.
  set->flags().AddBool(
      "stdin", 0,
      "Read the secret value from stdin instead of an argument (keeps it out of argv/shell history)",
      &options.from_stdin);
  return secret;
}

}  // namespace tessra::cmd
