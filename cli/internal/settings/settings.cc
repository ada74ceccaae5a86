/*
 * Locates the settings directory under $HOME, loads the settings file, saves one project's
 * settings, and picks the API URL. A save first creates and opens the directory and takes the lock
 * file. It then reads the current file through that open folder, changes one project and replaces
 * the file, all while holding the lock. Lookups treat any load failure as having no saved
 * settings.
 */
#include "cli/internal/settings/settings.h"

#include <errno.h>
#include <stdlib.h>

#include <chrono>


#include "cli/internal/settings/default_api_url.h"
#include "cli/internal/settings/file_config_json.h"
#include "cli/internal/settings/settings_files.h"
#include "shared/environment.h"
#include "shared/system_error.h"

namespace tessra::settings {
namespace {

constexpr char kFileName[] = "config.json";
constexpr char kLockName[] = "config.json.lock";
// The longest LockFile waits for the lock before PrepareSave fails with "locking config".
constexpr std::chrono::seconds kLockWait(10);

// The settings from what reading the file gave.
Result<FileConfig> Decode(Result<std::optional<std::string>> text) {
  // A missing file, an empty optional, is not an error and gives empty settings.
  if (!text) return Wrap("reading config", text.error());
  if (!text->has_value()) return FileConfig{};
  auto config = DecodeFileConfig(**text);
  if (!config) return Wrap("parsing config", config.error());
  return config;
}

// The folder exists and is held open with the lock taken.
struct Prepared {
  Folder folder;
  shared::UniqueFd lock;
};

Result<Prepared> PrepareSave() {
  TRY_ASSIGN(std::string dir, ConfigDir());
  if (auto made = MakeDirectories(dir); !made) return Wrap("creating config dir", made.error());
  TRY_ASSIGN(std::optional<Folder> folder, OpenFolder(dir));
  // The folder could not be found even after MakeDirectories, so this is reported as ENOENT for
  // dir.
  if (!folder) return Fail(shared::SystemError("open", dir, ENOENT));
  auto lock = LockFile(*folder, kLockName, kLockWait);
  if (!lock) return Wrap("locking config", lock.error());
  // The lock descriptor travels with the folder, so SaveProjectSettings can read and replace the
  // file while still holding it.
  return Prepared{.folder = std::move(*folder), .lock = std::move(*lock)};
}

Result<void> SaveLocked(const Prepared& prepared, const FileConfig& config) {
  return ReplaceFile(prepared.folder, kFileName, EncodeFileConfig(config));
}

}  // namespace

Result<std::string> ConfigDir() {
  const char* home = shared::NonEmptyEnv("HOME");
  if (home == nullptr) return Fail("$HOME is not defined");
  // For example, HOME=/home/u gives /home/u/.tessra.
  return std::string(home) + "/.tessra";
}

Result<FileConfig> LoadFileConfig() {
  TRY_ASSIGN(std::string dir, ConfigDir());
  return Decode(ReadFileIfExists(dir, kFileName));
}

Result<void> SaveProjectSettings(std::string_view project, std::string_view api_url,
                                 std::string_view device_id) {
  auto prepared = PrepareSave();
  if (!prepared) {
    // A settings file that cannot be loaded is the failure to report, as it would be without
    // the lock.
    TRY(LoadFileConfig());
    return Fail(prepared.error());
  }
  // The file is read again through the locked folder, so changes saved by another process before
  // the lock was taken are kept. A parse failure stops the save before anything is written.
  TRY_ASSIGN(FileConfig config, Decode(ReadFileIfExists(prepared->folder, kFileName)));
  // The whole entry is replaced, so passing an empty device_id removes a saved one.
  config.Projects[std::string(project)] =
      ProjectSettings{.APIURL = std::string(api_url), .DeviceID = std::string(device_id)};
  return SaveLocked(*prepared, config);
}

std::optional<ProjectSettings> GetProjectSettings(std::string_view project) {
  auto config = LoadFileConfig();
  // Load errors are swallowed here, so ResolveAPIURL falls back instead of failing.
  if (!config) return std::nullopt;
  auto it = config->Projects.find(std::string(project));
  if (it == config->Projects.end()) return std::nullopt;
  return it->second;
}

// Precedence runs: override, then saved APIURL, then TESSRA_API_URL, then the default. For
// example, with an empty override, no saved url and the variable unset, the result is
// kDefaultAPIURL.
std::string ResolveAPIURL(std::string_view project, std::string_view override) {
  if (!override.empty()) return std::string(override);
  if (auto saved = GetProjectSettings(project); saved && !saved->APIURL.empty()) {
    return saved->APIURL;
  }
  if (const char* from_environment = shared::NonEmptyEnv("TESSRA_API_URL")) {
    return from_environment;
  }
  return std::string(kDefaultAPIURL);
}

}  // namespace tessra::settings
