// The project file (tessra.yaml): the record, its reader and its writer.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::projectfile {

struct ProjectConfig {
  std::string Project;                         // "project"; never empty once loaded
  std::string APIURL;                          // "apiUrl"; empty when not given
  std::string SetupKey;                        // "setupKey"; empty when not given
  std::map<std::string, std::string> Secrets;  // "secrets": env var name -> secret key

  bool operator==(const ProjectConfig&) const = default;
};

// Reads and decodes the file at `path`. Fails with "reading <path>: ...", "parsing <path>:
// yaml: ..." or "<path>: project name is required".
Result<ProjectConfig> LoadProjectConfig(const std::string& path);

// Decodes the bytes of a project file (UTF-8, or UTF-16 after its byte-order mark). Errors
// are YAML errors ("yaml: ..."); an empty project is not checked here.
Result<ProjectConfig> DecodeProjectConfig(std::string_view bytes);

// The YAML text of `config`: block style, sorted keys, empty optional fields left out, each
// value in the plainest form that reads back as the same string.
std::string EncodeProjectConfig(const ProjectConfig& config);

}  // namespace tessra::projectfile
