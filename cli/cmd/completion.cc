// `completion` and its shell subcommands, which print the completion scripts.
#include "cli/cmd/completion_scripts.h"
#include "cli/cmd/output.h"
#include "cli/cmd/tree.h"

namespace tessra::cmd {
namespace {

// All four shell subcommands bind their --no-descriptions flag to this one field, and their
// handlers read it by reference. It therefore comes from tree.Keep rather than from a local that
// would be gone once NewCompletionCommand returns.
struct CompletionOptions {
  bool no_descriptions = false;  // shared by the four shell subcommands
};

// The long help of each shell subcommand, paired with its shell name in the loop below. The text
// gives the commands a user runs to load the printed script.
constexpr const char* kBashLongHelp =
    "Generate the autocompletion script for the bash shell.\n"
    "\n"
    "This script depends on the 'bash-completion' package.\n"
    "If it is not installed already, you can install it via your OS's package manager.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(tessra completion bash)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "#### Linux:\n"
    "\n"
    "\ttessra completion bash > /etc/bash_completion.d/tessra\n"
    "\n"
    "#### macOS:\n"
    "\n"
    "\ttessra completion bash > $(brew --prefix)/etc/bash_completion.d/tessra\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr const char* kZshLongHelp =
    "Generate the autocompletion script for the zsh shell.\n"
    "\n"
    "If shell completion is not already enabled in your environment you will need\n"
    "to enable it.  You can execute the following once:\n"
    "\n"
    "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(tessra completion zsh)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "#### Linux:\n"
    "\n"
    "\ttessra completion zsh > \"${fpath[1]}/_tessra\"\n"
    "\n"
    "#### macOS:\n"
    "\n"
    "\ttessra completion zsh > $(brew --prefix)/share/zsh/site-functions/_tessra\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr const char* kFishLongHelp =
    "Generate the autocompletion script for the fish shell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\ttessra completion fish | source\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "\ttessra completion fish > ~/.config/fish/completions/tessra.fish\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr const char* kPowershellLongHelp =
    "Generate the autocompletion script for powershell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\ttessra completion powershell | Out-String | Invoke-Expression\n"
    "\n"
    "To load completions for every new session, add the output of the above command\n"
    "to your powershell profile.\n";

}  // namespace

Command* NewCompletionCommand(Tree& tree) {
  CompletionOptions& options = tree.Keep<CompletionOptions>();
  // Has no handler, so it is not runnable; it counts as available only because its shell
  // subcommands are.
  Command* completion = tree.New({
      .use = "completion",
      .short_help = "Generate the autocompletion script for the specified shell",
      .long_help = "Generate the autocompletion script for tessra for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.\n",
      .args = ArgRule::NoPositional(),
  });
  // Pairs a shell name with its help text so that one loop can build all four subcommands.
  struct Shell {
    const char* name;
    const char* long_help;
  };
  // Attaches bash, zsh, fish and powershell in that order; lists still show them sorted by name.
  for (const Shell& shell : {Shell{"bash", kBashLongHelp}, Shell{"zsh", kZshLongHelp},
                             Shell{"fish", kFishLongHelp}, Shell{"powershell", kPowershellLongHelp}}) {
    Command* sub = tree.New({
        .use = shell.name,
        .short_help = std::string("Generate the autocompletion script for ") + shell.name,
        .long_help = shell.long_help,
        .args = ArgRule::NoPositional(),
        .handler = [&options, name = std::string(shell.name)](
                       Command&, const std::vector<std::string>&) -> Result<void> {
          // Descriptions stay on unless --no-descriptions set the shared field. For example,
          // `completion zsh --no-descriptions` passes false here.
          return Print(CompletionScript(name, !options.no_descriptions));
        },
        .flags_out_of_use_line = std::string_view(shell.name) == "bash",
    });
    // Each subcommand gets its own flag entry, but every entry writes to the same shared field.
    sub->flags().AddBool("no-descriptions", 0, "disable completion descriptions",
                         &options.no_descriptions);
    completion->Attach(sub);
  }
  return completion;
}

}  // namespace tessra::cmd
