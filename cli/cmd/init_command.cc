// `init`: the command record; the work is done by RunInit.
#include "cli/cmd/init.h"
#include "cli/cmd/tree.h"

namespace tessra::cmd {
namespace {

// Flag parsing writes the three values here and the handler reads them afterwards.
struct InitOptions {
  std::string project, api_url, setup_key;
};

}  // namespace

Command* NewInitCommand(Tree& tree) {
  // The tree keeps these options alive, so the reference the handler captures and the pointers the
  // flags write through stay valid.
  InitOptions& options = tree.Keep<InitOptions>();
  Command* init = tree.New({
      .use = "init",
      .short_help = "Scaffold a tessra.yaml in the current directory",
      .long_help = "Creates a tessra.yaml template in the current directory.\n"
                   "Edit it to map your environment variable names to Key Vault secret keys.\n"
                   "\n"
                   "Example:\n"
                   "  tessra init --project payments-service",
      .handler = [&options](Command&, const std::vector<std::string>&) {
        // None of the flags is marked required, so a missing --project is reported by RunInit
        // itself.
        return RunInit(options.project, options.api_url, options.setup_key);
      },
  });
  init->flags().AddString("project", "Project name to write into tessra.yaml", &options.project);
  init->flags().AddString("api-url", "Optional API base URL to embed in tessra.yaml",
                          &options.api_url);
  init->flags().AddString("setup-key",
                          "Optional WRITE-ONLY (or read-only) setup key to embed for "
                          "auto-enrollment (internal repos only)",
                          &options.setup_key);
  return init;
}

}  // namespace tessra::cmd
