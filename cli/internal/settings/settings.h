// The user settings file ~/.tessra/config.json: per project, the API base URL it enrolled
// against and the device id the service assigned; and the choice of the API base URL.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::settings {

struct ProjectSettings {
  std::string APIURL;    // "apiUrl": exactly as resolved at enrollment, always written
  std::string DeviceID;  // "deviceId": left out of the file when empty
};

struct FileConfig {
  std::map<std::string, ProjectSettings> Projects;  // "projects", by project name
};

// $HOME/.tessra; fails when HOME is unset or empty.
Result<std::string> ConfigDir();

// The settings; a missing file gives empty settings.
Result<FileConfig> LoadFileConfig();
// Replaces the entry of `project` by exactly these values.
Result<void> SaveProjectSettings(std::string_view project, std::string_view api_url,
                                 std::string_view device_id);
// The entry of `project`; none when it is absent or the file cannot be read.
std::optional<ProjectSettings> GetProjectSettings(std::string_view project);

// The API base URL: `override` when non-empty, else the project's saved URL when non-empty,
// else TESSRA_API_URL when non-empty, else the built-in default. Never trimmed.
std::string ResolveAPIURL(std::string_view project, std::string_view override);

}  // namespace tessra::settings
