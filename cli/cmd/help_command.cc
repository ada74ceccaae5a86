// The automatic `help` command of the root.
#include "cli/cmd/output.h"
#include "cli/cmd/resolve.h"
#include "cli/cmd/tree.h"
#include "cli/cmd/usage.h"
#include "shared/quote.h"

namespace tessra::cmd {

Command* NewHelpCommand(Tree& tree, Command& root) {
  const std::string root_name = root.Name();
  Command::Definition definition{
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = "Help provides help for any command in the application.\nSimply type " +
                   root_name + " help [path to command] for full details.",
      .handler =
          [&root](Command&, const std::vector<std::string>& args) -> Result<void> {
            // The words after help are resolved from the root, the same way a typed command line
            // is.
            Resolution found = Resolve(root, args);
            // An unknown topic goes to standard error with the root's usage, and the handler still
            // succeeds, so the exit status stays 0.
            if (found.error) {
              PrintError("Unknown help topic " + shared::QuoteWordsBackquoted(args) + "\n" +
                         UsageText(root));
              return {};
            }
            // The help flag is attached before the text is built, so the help that is printed
            // covers it.
            found.command->AttachHelpFlag();
            return Print(HelpText(*found.command));
          },
  };
  return tree.New(std::move(definition));
}

}  // namespace tessra::cmd
