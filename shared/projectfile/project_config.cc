/*
 * Reads a project file from disk, decodes it and requires a project name, adding the path to each
 * failure message.
 */
#include "shared/projectfile/project_config.h"

#include <fmt/core.h>

#include "shared/file_io.h"

namespace tessra::projectfile {

Result<ProjectConfig> LoadProjectConfig(const std::string& path) {
  auto bytes = shared::ReadFile(path, shared::kLocalFileMaxMiB);
  if (!bytes) return Wrap(fmt::format("reading {}", path), std::move(bytes).error());
  auto config = DecodeProjectConfig(*bytes);
  if (!config) return Wrap(fmt::format("parsing {}", path), std::move(config).error());
  // An empty file, a null value and an absent key all leave Project empty, so they all fail here.
  if (config->Project.empty()) return Fail(fmt::format("{}: project name is required", path));
  return config;
}

}  // namespace tessra::projectfile
