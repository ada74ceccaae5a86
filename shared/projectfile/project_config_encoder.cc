#include "shared/projectfile/project_config.h"
#include "shared/projectfile/yaml/yaml_writer.h"

namespace tessra::projectfile {

// Keys in sorted order: apiUrl, project, secrets (its entries sorted too), setupKey.
std::string EncodeProjectConfig(const ProjectConfig& config) {
  constexpr int kNested = 4;
  std::string out;
  if (!config.APIURL.empty()) yaml::AppendEntry(out, 0, "apiUrl", config.APIURL);
  yaml::AppendEntry(out, 0, "project", config.Project);
  if (config.Secrets.empty()) {
    out += "secrets: {}\n";  // a block mapping cannot be empty
  } else {
    yaml::AppendMappingKey(out, 0, "secrets");
    for (const auto& [name, key] : config.Secrets) yaml::AppendEntry(out, kNested, name, key);
  }
  if (!config.SetupKey.empty()) yaml::AppendEntry(out, 0, "setupKey", config.SetupKey);
  return out;
}

}  // namespace tessra::projectfile
