/*
 * Turns a FileConfig into the settings file's text by formatting it by hand, and turns text back
 * into a FileConfig through the shared JSON parser and field decoder. Decoding treats a missing or
 * null document or "projects" as empty settings.
 */
#include "cli/internal/settings/file_config_json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>

#include "shared/json_codec.h"
#include "shared/quote.h"

namespace tessra::settings {

std::string EncodeFileConfig(const FileConfig& config) {
  if (config.Projects.empty()) return "{\n  \"projects\": {}\n}";
  std::string out = "{\n  \"projects\": {";
  // The first project is preceded by a bare line feed and each later one by ",\n", so no trailing
  // comma is written.
  const char* separator = "\n";
  for (const auto& [name, settings] : config.Projects) {
    out += separator;
    out += fmt::format("    {}: {{\n      \"apiUrl\": {}", shared::EncodeJsonString(name),
                       shared::EncodeJsonString(settings.APIURL));
    // An empty DeviceID is left out, but "apiUrl" is written even when empty.
    if (!settings.DeviceID.empty()) {
      out += fmt::format(",\n      \"deviceId\": {}", shared::EncodeJsonString(settings.DeviceID));
    }
    out += "\n    }";
    separator = ",\n";
  }
  out += "\n  }\n}";
  return out;
}

Result<FileConfig> DecodeFileConfig(std::string_view text) {
  TRY_ASSIGN(const nlohmann::json root, shared::ParseJson(text));
  FileConfig config;
  // A document that is just null decodes to empty settings.
  if (root.is_null()) return config;
  if (!root.is_object()) return Fail(fmt::format("expected a JSON object, found {}", root.type_name()));
  const nlohmann::json* projects = shared::FindField(root, "projects");
  if (projects == nullptr || projects->is_null()) return config;
  if (!projects->is_object()) {
    // Only "array" takes "an", giving for example "an array" and "a string".
    return Fail(fmt::format("value of \"projects\" is {} {}, not an object",
                            projects->is_array() ? "an" : "a", projects->type_name()));
  }
  for (auto it = projects->begin(); it != projects->end(); ++it) {
    ProjectSettings settings;
    const std::array<shared::StringField, 2> fields = {{{"apiUrl", &settings.APIURL},
                                                        {"deviceId", &settings.DeviceID}}};
    // A failure is prefixed with the quoted project name, for example: project "p": expected a
    // JSON object, found number.
    if (auto decoded = shared::DecodeStringFields(it.value(), fields); !decoded) {
      return Wrap(fmt::format("project {}", shared::Quote(it.key())), decoded.error());
    }
    config.Projects[it.key()] = std::move(settings);
  }
  return config;
}

}  // namespace tessra::settings
