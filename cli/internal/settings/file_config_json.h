// The on-disk text of the settings file.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/settings/settings.h"
#include "shared/error.h"

namespace tessra::settings {

// One object {"projects": {...}}, projects in ascending byte order, "apiUrl" then "deviceId"
// (left out when empty), two-space indentation, no line feed after the final brace.
std::string EncodeFileConfig(const FileConfig& config);

// Unknown members are ignored, member names match regardless of letter case, null leaves a
// field empty, and a member of the wrong type fails.
Result<FileConfig> DecodeFileConfig(std::string_view text);

}  // namespace tessra::settings
