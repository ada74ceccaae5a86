#include "cli/cmd/init.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>

#include "cli/cmd/output.h"
#include "shared/file_io.h"
#include "shared/config/project_config.h"

namespace tessra::cmd {

Result<void> RunInit(std::string_view project, std::string_view api_url,
                     std::string_view setup_key) {
  constexpr const char* kFileName = "tessra.yaml";
  if (project.empty()) return Fail("--project is required");
  // lstat, so that a dangling symbolic link counts as well: nothing of that name is replaced.
  struct stat st;
  if (lstat(kFileName, &st) == 0) return Fail(fmt::format("{} already exists", kFileName));

  const shared::ProjectConfig config{
      .Project = std::string(project),
      .APIURL = std::string(api_url),
      .SetupKey = std::string(setup_key),
      .Secrets = {{"DATABASE_URL", "database-url"}, {"API_KEY", "api-key"}},
  };
  TRY(shared::CreateNewFile(kFileName, shared::EncodeProjectConfig(config), 0644));

  std::string message = fmt::format(
      "Created {} \u2014 edit it to map your env vars to Key Vault keys.\n"
      "Commit tessra.yaml to your repo. Never commit actual secret values.\n",
      kFileName);
  if (!setup_key.empty()) {
    message +=
        "Embedded a setupKey for auto-enrollment \u2014 use a write-only key and only in "
        "internal, trusted repos.\n";
  }
  return Print(message);
}

}  // namespace tessra::cmd
