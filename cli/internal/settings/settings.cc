#include "cli/internal/settings/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fmt/core.h>

#include "cli/internal/settings/default_api_url.h"
#include "cli/internal/settings/file_config_json.h"
#include "cli/internal/settings/settings_files.h"
#include "shared/file_io.h"

namespace tessra::settings {
namespace {

std::string LockPath(const std::string& dir) { return dir + "/config.json.lock"; }

// The folder exists and the lock is held: write the whole file.
Result<void> SaveLocked(const FileConfig& config) {
  TRY_ASSIGN(std::string path, configPath());
  return ReplaceFile(path, EncodeFileConfig(config));
}

// The lock is held until the descriptor returned closes.
Result<shared::UniqueFd> PrepareSave() {
  TRY_ASSIGN(std::string dir, ConfigDir());
  if (auto made = MakeDirectories(dir); !made) return Wrap("creating config dir", made.error());
  auto lock = LockFile(LockPath(dir));
  if (!lock) return Wrap("locking config", lock.error());
  return lock;
}

}  // namespace

Result<std::string> ConfigDir() {
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home) + "/.tessra";
}

Result<std::string> configPath() {
  TRY_ASSIGN(std::string dir, ConfigDir());
  return dir + "/config.json";
}

Result<FileConfig> LoadFileConfig() {
  TRY_ASSIGN(std::string path, configPath());
  auto text = shared::ReadFileIfExists(path);
  if (!text) return Wrap("reading config", text.error());
  if (!text->has_value()) return FileConfig{};
  auto config = DecodeFileConfig(**text);
  if (!config) return Wrap("parsing config", config.error());
  return config;
}

Result<void> SaveFileConfig(const FileConfig& config) {
  TRY_ASSIGN(shared::UniqueFd lock, PrepareSave());
  return SaveLocked(config);
}

Result<void> SaveProjectSettings(std::string_view project, std::string_view api_url,
                                 std::string_view device_id) {
  auto lock = PrepareSave();
  if (!lock) {
    // A settings file that cannot be loaded is the failure to report, as it would be without
    // the lock.
    TRY(LoadFileConfig());
    return Fail(lock.error());
  }
  TRY_ASSIGN(FileConfig config, LoadFileConfig());
  config.Projects[std::string(project)] =
      ProjectSettings{.APIURL = std::string(api_url), .DeviceID = std::string(device_id)};
  return SaveLocked(config);
}

std::optional<ProjectSettings> GetProjectSettings(std::string_view project) {
  auto config = LoadFileConfig();
  if (!config) return std::nullopt;
  auto it = config->Projects.find(std::string(project));
  if (it == config->Projects.end()) return std::nullopt;
  return it->second;
}

std::string ResolveAPIURL(std::string_view project, std::string_view override) {
  if (!override.empty()) return std::string(override);
  if (auto saved = GetProjectSettings(project); saved && !saved->APIURL.empty()) {
    return saved->APIURL;
  }
  const char* from_environment = getenv("TESSRA_API_URL");
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return std::string(kDefaultAPIURL);
}

}  // namespace tessra::settings
