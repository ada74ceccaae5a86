// `run`: fetch the mapped secrets and start a command with them in its environment.
#include "cli/cmd/not_implemented.h"
#include "cli/cmd/tree.h"

namespace tessra::cmd {
namespace {

struct RunOptions {
  std::string config_path;
};

}  // namespace

Command* NewRunCommand(Tree& tree) {
  RunOptions& options = tree.Keep<RunOptions>();
  Command* run = tree.New({
      .use = "run -- <command> [args...]",
      .short_help = "Inject secrets and run a command",
      .long_help =
          "Fetches all secrets declared in tessra.yaml, injects them as environment\n"
          "variables, then executes the given command. Secrets are never written to disk.\n"
          "\n"
          "The child process inherits the current environment plus the fetched secrets.\n"
          "Existing env vars take precedence — secrets only fill in unset variables.\n"
          "\n"
          "Example:\n"
          "  tessra run -- npm start\n"
          "  tessra run -- python app.py\n"
          "  tessra run --config /path/to/tessra.yaml -- ./server",
      .args = ArgRule::AtLeast(1),
      .handler = NotImplemented(),
  });
  run->flags().AddString("config", "Path to tessra.yaml (default: ./tessra.yaml)",
                         &options.config_path);
  return run;
}

}  // namespace tessra::cmd
