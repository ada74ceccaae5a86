// The command tree as a user meets it: help texts, usage, errors and exit statuses.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace tessra::test_support {
namespace {

// Shared lead-in of the root usage; kRootUsageWithoutFlags and kRootUsage add the footer with and
// without a Flags section, so both texts stay in step when a command is added.
const std::string kRootCommands = R"(Usage:
  tessra [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  init        Scaffold a tessra.yaml in the current directory
  login       Enroll this device using a one-time setup key
  logout      Revoke this device and remove its refresh token
  project     Manage projects (create, setup-key, rotate-key)
  run         Inject secrets and run a command
  secret      Manage secrets (set, get, list, rm)
)";
const std::string kRootFooter =
    "\nUse \"tessra [command] --help\" for more information about a command.\n";
// The root's usage before and after its help flag is attached.
const std::string kRootUsageWithoutFlags = kRootCommands + kRootFooter;
// Used wherever the root's full usage is printed, both inside kRootHelp and after a root-level
// flag error.
const std::string kRootUsage =
    kRootCommands + "\nFlags:\n  -h, --help   help for tessra\n" + kRootFooter;

// Root help is the long description, a blank line, then kRootUsage, so a change to the root
// command list shows up here and in the root flag errors alike.
const std::string kRootHelp = R"(tessra pulls secrets from a remote API backed by Azure Key Vault
and injects them into a child process at runtime. Secrets never touch disk.

Quick start:
  tessra login --project myapp --key <setup-key> --api-url https://secrets.example.com
  tessra run -- npm start

)" + kRootUsage;

const std::string kGetUsage = R"(Usage:
  tessra secret get <key> [flags]

Flags:
      --api-url string   API base URL (overrides saved value)
  -h, --help             help for get
      --project string   Project name
)";

// A command's help is its short description, one blank line, then the same text printed as usage
// after that command's errors.
const std::string kGetHelp = "Get a secret value\n\n" + kGetUsage;

const std::string kSecretHelp = R"(Manage secrets (set, get, list, rm)

Usage:
  tessra secret [command]

Available Commands:
  get         Get a secret value
  list        List secret keys for a project
  rm          Delete a secret (admin key required)
  set         Set a secret value (admin key required)

Flags:
  -h, --help   help for secret

Use "tessra secret [command] --help" for more information about a command.
)";

const std::string kProjectHelp = R"(Manage projects (create, setup-key, rotate-key)

Usage:
  tessra project [command]

Available Commands:
  create      Create a new project and print its initial admin setup key
  rotate-key  Rotate the admin setup key for a project
  setup-key   Mint a new setup key for a project (default: write-only)

Flags:
  -h, --help   help for project

Use "tessra project [command] --help" for more information about a command.
)";

const std::string kListUsage = R"(Usage:
  tessra secret list [flags]

Flags:
      --api-url string   API base URL (overrides saved value)
  -h, --help             help for list
      --project string   Project name
  -q, --quiet            Print only secret keys, one per line (for scripting)
)";

const std::string kRunUsage = R"(Usage:
  tessra run -- <command> [args...] [flags]

Flags:
      --config string   Path to tessra.yaml (default: ./tessra.yaml)
  -h, --help            help for run
)";

const std::string kSetUsage = R"(Usage:
  tessra secret set <key> [value] [flags]

Flags:
      --api-url string   API base URL (overrides saved value)
  -h, --help             help for set
      --project string   Project name
      --stdin            Read the secret value from stdin instead of an argument (keeps it out of argv/shell history)
)";

// Builds the expected standard error of a command-level failure: the message after "Error: ", the
// usage, a blank line, then the message again. For example Failure("x", "U\n") gives "Error:
// x\nU\n\nx\n".
std::string Failure(const std::string& message, const std::string& usage) {
  return "Error: " + message + "\n" + usage + "\n" + message + "\n";
}

// One invocation with its exact expected standard output, standard error and exit status; all
// three are compared in full, not by prefix.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// Runs every case as its own process and reports each mismatch tagged with the arguments in
// brackets, so the no-argument case shows as an empty tag and arguments holding spaces stay
// readable.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    Outcome o = RunTessra(c.args);
    EXPECT_EQ(o.out, c.out) << shown;
    EXPECT_EQ(o.err, c.err) << shown;
    EXPECT_EQ(o.status, c.status) << shown;
  }
}

// Pins that an unknown word under a group (bogus, DELETE KEY) prints the group's help with status
// 0, that -h before a command word still yields root help, and that --help after a full set of
// arguments and flags wins over argument checks.
TEST(CommandTree, HelpTexts) {
  Check({
      {{}, kRootHelp, "", 0},
      {{"--help"}, kRootHelp, "", 0},
      {{"-h"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      {{"-h", "secret"}, kRootHelp, "", 0},
      {{"secret"}, kSecretHelp, "", 0},
      {{"secret", "bogus"}, kSecretHelp, "", 0},
      {{"secret", "DELETE", "KEY"}, kSecretHelp, "", 0},
      {{"help", "secret"}, kSecretHelp, "", 0},
      {{"project"}, kProjectHelp, "", 0},
      {{"project", "-h"}, kProjectHelp, "", 0},
      {{"project", "bogus"}, kProjectHelp, "", 0},
      {{"help", "project"}, kProjectHelp, "", 0},
      {{"secret", "get", "--help"}, kGetHelp, "", 0},
      {{"secret", "get", "KEY", "--project", "p", "--help"}, kGetHelp, "", 0},
      {{"help", "secret", "get"}, kGetHelp, "", 0},
  });
}

// Full help layouts for commands with aliases, long descriptions, examples and a generated
// subcommand group; the rm text must appear whether it is reached by name or by its delete alias.
TEST(CommandTree, CommandHelpLayouts) {
  const std::string rm_help = R"(Delete a secret (admin key required)

Usage:
  tessra secret rm <key> [flags]

Aliases:
  rm, delete

Flags:
      --api-url string   API base URL (overrides saved value)
  -h, --help             help for rm
      --project string   Project name
)";
  const std::string setup_key_help = R"(Mints a new setup key for an existing project. Requires admin authorization
(an admin-enrolled device, or --admin-token / TESSRA_ADMIN_TOKEN).

By default the key is WRITE-ONLY: it can enroll a device and add/update secrets
but cannot read them, so it is safe to commit into a repo's tessra.yaml. Use
--readonly for a read-capable key (e.g. for runtime injection with tessra run).

Example:
  tessra project setup-key payments-service            # write-only (commit this)
  tessra project setup-key payments-service --readonly # read-only (runtime)

Usage:
  tessra project setup-key <project> [flags]

Flags:
      --admin                Mint an admin key (full access)
      --admin-token string   Global admin token (or set TESSRA_ADMIN_TOKEN)
      --api-url string       API base URL (overrides saved)
  -h, --help                 help for setup-key
  -q, --quiet                Print only the new setup key (for scripting)
      --readonly             Mint a read-only key instead of write-only
)";
  const std::string help_help = R"(Help provides help for any command in the application.
Simply type tessra help [path to command] for full details.

Usage:
  tessra help [command] [flags]

Flags:
  -h, --help   help for help
)";
  const std::string completion_help =
      R"(Generate the autocompletion script for tessra for the specified shell.
See each sub-command's help for details on how to use the generated script.

Usage:
  tessra completion [command]

Available Commands:
  bash        Generate the autocompletion script for bash
  fish        Generate the autocompletion script for fish
  powershell  Generate the autocompletion script for powershell
  zsh         Generate the autocompletion script for zsh

Flags:
  -h, --help   help for completion

Use "tessra completion [command] --help" for more information about a command.
)";
  // The run help is its long description followed by kRunUsage, so the run flag and argument
  // errors share the same usage text.
  Check({
      {{"secret", "rm", "-h"}, rm_help, "", 0},
      {{"secret", "delete", "-h"}, rm_help, "", 0},
      {{"project", "setup-key", "--help"}, setup_key_help, "", 0},
      {{"help", "help"}, help_help, "", 0},
      {{"completion"}, completion_help, "", 0},
      {{"completion", "bogus"}, completion_help, "", 0},
      {{"run", "--help"}, std::string(R"(Fetches all secrets declared in tessra.yaml, injects them as environment
variables, then executes the given command. Secrets are never written to disk.

The child process inherits the current environment plus the fetched secrets.
Existing env vars take precedence — secrets only fill in unset variables.

Example:
  tessra run -- npm start
  tessra run -- python app.py
  tessra run --config /path/to/tessra.yaml -- ./server

)") + kRunUsage, "", 0},
  });
}

// At the root an unknown word ends in a pointer to --help rather than the usage, and the
// suggestion list depends on the word: case differences (LOGIN), near misses (logn, secrt) and a
// prefix matching two commands (lo) all get suggestions, while hel gets none.
TEST(CommandTree, UnknownCommandsAtTheRoot) {
  // The message is printed twice, once after "Error: " before the --help pointer and once alone at
  // the end, as in Failure.
  auto unknown = [](const std::string& word, const std::string& suggestions) {
    const std::string message = "unknown command \"" + word + "\" for \"tessra\"" + suggestions;
    return "Error: " + message + "\nRun 'tessra --help' for usage.\n" + message + "\n";
  };
  // The -q case pins that a leading -q ahead of the command words yields an unknown-command error
  // naming list, not a flag error.
  Check({
      {{"bogus"}, "", unknown("bogus", ""), 1},
      {{"secrt"}, "", unknown("secrt", "\n\nDid you mean this?\n\tsecret\n"), 1},
      {{"LOGIN"}, "", unknown("LOGIN", "\n\nDid you mean this?\n\tlogin\n"), 1},
      {{"logn"}, "", unknown("logn", "\n\nDid you mean this?\n\tlogin\n"), 1},
      {{"lo"}, "", unknown("lo", "\n\nDid you mean this?\n\tlogin\n\tlogout\n"), 1},
      {{"comp"}, "", unknown("comp", "\n\nDid you mean this?\n\tcompletion\n"), 1},
      {{"hel"}, "", unknown("hel", ""), 1},
      {{"-q", "secret", "list", "--project", "p"}, "", unknown("list", ""), 1},
      {{"__completeX"}, "", unknown("__completeX", ""), 1},
  });
}

// Flag errors print the usage of the command that was reached: the root usage for --bogus, and the
// leaf usage for get, list, set and run. Without "--", run reads -la as shorthand flags and fails
// on the first letter; booleans accept only true or false forms, so "maybe" and "2" fail.
TEST(CommandTree, FlagErrors) {
  const std::string bogus = "unknown flag: --bogus";
  Check({
      {{"--bogus"}, "", Failure(bogus, kRootUsage), 1},
      {{"secret", "get", "KEY", "--project"}, "",
       Failure("flag needs an argument: --project", kGetUsage), 1},
      {{"run", "ls", "-la"}, "", Failure("unknown shorthand flag: 'l' in -la", kRunUsage), 1},
      {{"secret", "list", "-qx", "--project", "p"}, "",
       Failure("unknown shorthand flag: 'x' in -x", kListUsage), 1},
      {{"secret", "list", "--project", "p", "--quiet=maybe"}, "",
       Failure("invalid argument \"maybe\" for \"-q, --quiet\" flag: not a boolean "
               "(use true or false)",
               kListUsage),
       1},
      {{"secret", "set", "k", "--project", "p", "--stdin=2"}, "",
       Failure("invalid argument \"2\" for \"--stdin\" flag: not a boolean (use true or false)",
               kSetUsage),
       1},
      {{"secret", "get", "---x"}, "", Failure("bad flag syntax: ---x", kGetUsage), 1},
      {{"secret", "get", "--=x"}, "", Failure("bad flag syntax: --=x", kGetUsage), 1},
      {{"secret", "get", "--project=p", "--bogus=1"}, "",
       Failure("unknown flag: --bogus", kGetUsage), 1},
  });
}

// The --project case shows a flag that needs a value taking the next word even when it looks like
// a flag: --api-url becomes the project, so KEY and x are two arguments, and get reports "received
// 2".
TEST(CommandTree, ArgumentRulesAndRequiredFlags) {
  // The completion bash case fails with its own usage, which also lists --no-descriptions.
  const std::string set_usage = kSetUsage;
  Check({
      {{"secret", "get"}, "", Failure("accepts 1 arg(s), received 0", kGetUsage), 1},
      {{"secret", "get", "KEY"}, "",
       Failure("required flag(s) \"project\" not set", kGetUsage), 1},
      {{"secret", "get", "KEY", "--project", "--api-url", "x"}, "",
       Failure("accepts 1 arg(s), received 2", kGetUsage), 1},
      {{"secret", "set"}, "", Failure("accepts between 1 and 2 arg(s), received 0", set_usage), 1},
      {{"secret", "set", "a", "b", "c", "--project", "p"}, "",
       Failure("accepts between 1 and 2 arg(s), received 3", set_usage), 1},
      {{"run"}, "", Failure("requires at least 1 arg(s), only received 0", kRunUsage), 1},
      {{"completion", "bash", "x"}, "",
       Failure("unknown command \"x\" for \"tessra completion bash\"",
               "Usage:\n  tessra completion bash\n\nFlags:\n  -h, --help              help for "
               "bash\n      --no-descriptions   disable completion descriptions\n"),
       1},
  });
}

// An unknown help topic is printed to standard error with the root usage but exits 0; words are
// joined in one bracket, and a word holding a backtick is quoted with double quotes instead of
// backticks.
TEST(CommandTree, UnknownHelpTopicGoesToStandardErrorWithStatusZero) {
  Check({
      {{"help", "bogus"}, "", "Unknown help topic [`bogus`]\n" + kRootUsageWithoutFlags, 0},
      {{"help", "bo`gus", "x"}, "",
       "Unknown help topic [\"bo`gus\" `x`]\n" + kRootUsageWithoutFlags, 0},
  });
}

// Words that pass the tree reach the handler: with no credentials anywhere, the secret
// handlers fail with the not-logged-in message for the project they were given, and the usage
// text after it names the command that ran.
TEST(CommandTree, WordsReachTheHandler) {
  // Expected project name in the error and the usage line that must appear in the printed usage.
  struct Reach {
    std::vector<std::string> args;
    std::string project;
    std::string use_line;
  };
  // Cases cover the delete alias reporting rm's usage line, --project given before the command
  // words, an empty --project= value, boolean values written as -q=false and --quiet=False, and an
  // extra word given to list still reaching its handler.
  for (const Reach& r : std::vector<Reach>{
           {{"secret", "delete", "KEY", "--project", "p"}, "p", "tessra secret rm <key>"},
           {{"--project", "p", "secret", "get", "KEY"}, "p", "tessra secret get <key>"},
           {{"secret", "get", "KEY", "--project="}, "", "tessra secret get <key>"},
           {{"secret", "list", "--project", "p", "-q=false"}, "p", "tessra secret list"},
           {{"secret", "list", "x", "--project", "q", "--quiet=False"}, "q", "tessra secret list"},
           {{"secret", "set", "k", "v", "--project", "p"}, "p",
            "tessra secret set <key> [value]"},
       }) {
    // Each setting points away from stored credentials: HOME at a missing directory, the session
    // bus at a missing socket, the two token variables given no value, and the working directory
    // at the filesystem root.
    Outcome o = RunTessra(r.args, {.env = {{"HOME", "/nonexistent"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                           {"TESSRA_REFRESH_TOKEN", std::nullopt},
                                           {"TESSRA_KEY", std::nullopt}},
                                   .cwd = "/"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("Error: not logged in to project \"" + r.project + "\""))
        << o.err;
    // The usage line is matched with its indentation and trailing " [flags]", e.g. "\n  tessra
    // secret rm <key> [flags]\n" for the delete alias.
    EXPECT_NE(o.err.find("\n  " + r.use_line + " [flags]\n"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace tessra::test_support
