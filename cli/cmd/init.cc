// `init`: scaffolds tessra.yaml in the working directory.
#include "cli/cmd/init.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <string>

#include "cli/cmd/output.h"
#include "cli/cmd/tree.h"
#include "shared/file_io.h"
#include "shared/projectfile/project_config.h"

namespace tessra::cmd {

// The project check comes first, then the existence check, and the file is written before any
// output, so every failure prints nothing.
Result<void> RunInit(std::string_view project, std::string_view api_url,
                     std::string_view setup_key) {
  constexpr const char* kFileName = "tessra.yaml";
  if (project.empty()) return Fail("--project is required");
  // lstat, so that a dangling symbolic link counts as well: nothing of that name is replaced.
  struct stat st;
  if (lstat(kFileName, &st) == 0) return Fail(fmt::format("{} already exists", kFileName));

  // Empty api_url or setup_key values still go into the config, and the file written from it
  // leaves those keys out. The two secrets are placeholder mappings for the user to edit.
  const projectfile::ProjectConfig config{
      .Project = std::string(project),
      .APIURL = std::string(api_url),
      .SetupKey = std::string(setup_key),
      .Secrets = {{"DATABASE_URL", "database-url"}, {"API_KEY", "api-key"}},
  };
  // The 0644 mode is filtered by the process umask, so with umask 027 the file gets 0640.
  TRY(shared::CreateNewFile(kFileName, projectfile::EncodeProjectConfig(config), 0644));

  std::string message = fmt::format(
      "Created {} \u2014 edit it to map your env vars to Key Vault keys.\n"
      "Commit tessra.yaml to your repo. Never commit actual secret values.\n",
      kFileName);
  // The warning appears only when a setup key was put into a file that is meant to be committed.
  if (!setup_key.empty()) {
    message +=
        "Embedded a setupKey for auto-enrollment \u2014 use a write-only key and only in "
        "internal, trusted repos.\n";
  }
  return Print(message);
}

namespace {

struct InitOptions {
  std::string project, api_url, setup_key;
};

}  // namespace

Command* NewInitCommand(Tree& tree) {
  // Keep gives the options the tree's lifetime, so the handler's captured reference and the three
  // flags' storage pointers stay valid after this function returns.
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
