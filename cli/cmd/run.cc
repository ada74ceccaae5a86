// `run`: fetch the mapped secrets and start a command with them in its environment.
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "cli/cmd/authclient.h"
#include "cli/cmd/tree.h"
#include "cli/internal/keyring/session_bus_address.h"
#include "cli/internal/process/child_environment.h"
#include "cli/internal/process/look_path.h"
#include "cli/internal/process/run_child.h"
#include "shared/projectfile/project_config.h"
#include "shared/quote.h"

namespace tessra::cmd {
namespace {

struct RunOptions {
  std::string config_path;
};

// "A=B" would reach the child as A, overriding an inherited A that must win; "" names nothing.
Result<void> CheckVariableNames(const projectfile::ProjectConfig& file, const std::string& path) {
  for (const auto& [name, key] : file.Secrets) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return Fail(fmt::format("invalid environment variable name {} in {}", shared::Quote(name),
                              path));
    }
  }
  return {};
}

Result<void> Run(const RunOptions& options, const std::vector<std::string>& args) {
  const std::string path = options.config_path.empty() ? "tessra.yaml" : options.config_path;
  auto file = projectfile::LoadProjectConfig(path);
  if (!file) return Wrap("loading " + path, file.error());
  TRY(CheckVariableNames(*file, path));
  TRY_ASSIGN(client::Client api, newAuthedClientForProjectFile(*file, path));
  auto secrets = api.GetSecrets(file->Project, file->Secrets);
  if (!secrets) return Wrap("fetching secrets", secrets.error());

  // Read only now: the credential store may have set the session bus address meanwhile.
  const std::vector<std::string> env =
      process::BuildChildEnvironment(process::CurrentEnvironment(), *secrets);
  auto program = process::LookPath(args[0]);
  if (!program) return Fail("command not found: " + args[0]);
  std::vector<std::string> argv = args;
  argv[0] = *program;
  TRY_ASSIGN(const int status, process::RunChild(*program, argv, env));
  if (status != 0) {
    // _Exit runs no exit hooks: the bus tessra launched, if any, is stopped here instead.
    keyring::StopLaunchedBus();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return {};
}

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
      .handler = [&options](Command&, const std::vector<std::string>& args) {
        return Run(options, args);
      },
  });
  run->flags().AddString("config", "Path to tessra.yaml (default: ./tessra.yaml)",
                         &options.config_path);
  return run;
}

}  // namespace tessra::cmd
