#include "server/wire/admin_json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "shared/json_codec.h"

namespace tessra::server::wire {
namespace {

using nlohmann::json;
using shared::EncodeJsonString;

// Builds one compact object, key by key in the order written.
class ObjectWriter {
 public:
  ObjectWriter& Text(std::string_view key, std::string_view value) {
    return Key(key).Append(EncodeJsonString(value));
  }
  ObjectWriter& Number(std::string_view key, std::int64_t value) {
    return Key(key).Append(fmt::format("{}", value));
  }
  ObjectWriter& Flag(std::string_view key, bool value) {
    return Key(key).Append(value ? "true" : "false");
  }
  ObjectWriter& Texts(std::string_view key, const std::vector<std::string>& values) {
    std::string list = "[";
    for (const std::string& value : values) {
      if (list.size() > 1) list += ',';
      list += EncodeJsonString(value);
    }
    return Key(key).Append(list + "]");
  }
  // `encoded`: one element already in its JSON form.
  template <typename Element>
  ObjectWriter& Objects(std::string_view key, const std::vector<Element>& values,
                        std::string (*encode)(const Element&)) {
    std::string list = "[";
    for (const Element& value : values) {
      if (list.size() > 1) list += ',';
      list += encode(value);
    }
    return Key(key).Append(list + "]");
  }
  std::string Done() { return text_ + "}"; }

 private:
  ObjectWriter& Key(std::string_view key) {
    text_ += text_.size() > 1 ? "," : "";
    text_ += EncodeJsonString(key);
    text_ += ':';
    return *this;
  }
  ObjectWriter& Append(std::string_view value) {
    text_ += value;
    return *this;
  }
  std::string text_ = "{";
};

// Reads the keys of one object, each required unless said otherwise; the first fault sticks.
class ObjectReader {
 public:
  explicit ObjectReader(const json& object) : object_(object) {
    if (!object.is_object()) fault_ = shared::JsonTypeError("object", object);
  }
  ObjectReader& Text(std::string_view key, std::string& out) {
    if (const json* value = Find(key, "string", &json::is_string)) out = value->get<std::string>();
    return *this;
  }
  ObjectReader& Number(std::string_view key, std::int64_t& out) {
    if (const json* value = Find(key, "integer", &json::is_number_integer)) {
      out = value->get<std::int64_t>();
    }
    return *this;
  }
  ObjectReader& Flag(std::string_view key, bool& out, bool optional = false) {
    if (optional && !fault_ && object_.find(key) == object_.end()) return *this;
    if (const json* value = Find(key, "boolean", &json::is_boolean)) out = value->get<bool>();
    return *this;
  }
  ObjectReader& Texts(std::string_view key, std::vector<std::string>& out) {
    const json* list = Find(key, "array", &json::is_array);
    if (!list) return *this;
    for (const json& element : *list) {
      if (!element.is_string()) return Fault(key, shared::JsonTypeError("string", element));
      out.push_back(element.get<std::string>());
    }
    return *this;
  }
  template <typename Element>
  ObjectReader& Objects(std::string_view key, std::vector<Element>& out,
                        Result<Element> (*decode)(const json&)) {
    const json* list = Find(key, "array", &json::is_array);
    if (!list) return *this;
    for (const json& element : *list) {
      auto decoded = decode(element);
      if (!decoded) return Fault(key, decoded.error());
      out.push_back(std::move(*decoded));
    }
    return *this;
  }
  Result<void> Done() const {
    if (fault_) return std::unexpected(*fault_);
    return {};
  }

 private:
  const json* Find(std::string_view key, std::string_view type, bool (json::*is)() const noexcept) {
    if (fault_) return nullptr;
    auto found = object_.find(key);
    if (found == object_.end()) {
      fault_ = Error(fmt::format("\"{}\" is missing", key));
      return nullptr;
    }
    if (!((*found).*is)()) {
      Fault(key, shared::JsonTypeError(type, *found));
      return nullptr;
    }
    return &*found;
  }
  ObjectReader& Fault(std::string_view key, const Error& error) {
    if (!fault_) fault_ = Error(fmt::format("\"{}\": {}", key, error.message()));
    return *this;
  }
  const json& object_;
  std::optional<Error> fault_;
};

template <typename Record>
Result<Record> DecodeText(std::string_view text, Result<Record> (*decode)(const json&)) {
  TRY_ASSIGN(json parsed, shared::ParseJson(text));
  return decode(parsed);
}

std::string EncodeProject(const ProjectInfo& p) {
  return ObjectWriter()
      .Text("name", p.name)
      .Text("created", p.created)
      .Number("secrets", p.secrets)
      .Number("devices", p.devices)
      .Number("setupKeys", p.setupKeys)
      .Done();
}

Result<ProjectInfo> ReadProject(const json& j) {
  ProjectInfo p;
  TRY(ObjectReader(j)
          .Text("name", p.name)
          .Text("created", p.created)
          .Number("secrets", p.secrets)
          .Number("devices", p.devices)
          .Number("setupKeys", p.setupKeys)
          .Done());
  return p;
}

std::string EncodeDevice(const DeviceInfo& d) {
  return ObjectWriter()
      .Text("id", d.id)
      .Text("name", d.name)
      .Text("role", d.role)
      .Text("created", d.created)
      .Text("lastUsed", d.lastUsed)
      .Text("setupKey", d.setupKey)
      .Done();
}

Result<DeviceInfo> ReadDevice(const json& j) {
  DeviceInfo d;
  TRY(ObjectReader(j)
          .Text("id", d.id)
          .Text("name", d.name)
          .Text("role", d.role)
          .Text("created", d.created)
          .Text("lastUsed", d.lastUsed)
          .Text("setupKey", d.setupKey)
          .Done());
  return d;
}

std::string EncodeSetupKey(const SetupKeyInfo& k) {
  return ObjectWriter()
      .Text("id", k.id)
      .Text("role", k.role)
      .Text("created", k.created)
      .Text("lastUsed", k.lastUsed)
      .Texts("devices", k.devices)
      .Done();
}

Result<SetupKeyInfo> ReadSetupKey(const json& j) {
  SetupKeyInfo k;
  TRY(ObjectReader(j)
          .Text("id", k.id)
          .Text("role", k.role)
          .Text("created", k.created)
          .Text("lastUsed", k.lastUsed)
          .Texts("devices", k.devices)
          .Done());
  return k;
}

Result<ProjectList> ReadProjectList(const json& j) {
  ProjectList list;
  TRY(ObjectReader(j).Objects("projects", list.projects, &ReadProject).Done());
  return list;
}

Result<DeletedProject> ReadDeletedProject(const json& j) {
  DeletedProject d;
  TRY(ObjectReader(j)
          .Text("project", d.project)
          .Number("secrets", d.secrets)
          .Number("devices", d.devices)
          .Number("setupKeys", d.setupKeys)
          .Done());
  return d;
}

Result<DeviceList> ReadDeviceList(const json& j) {
  DeviceList list;
  TRY(ObjectReader(j).Objects("devices", list.devices, &ReadDevice).Done());
  return list;
}

Result<SetupKeyList> ReadSetupKeyList(const json& j) {
  SetupKeyList list;
  TRY(ObjectReader(j).Objects("setupKeys", list.setupKeys, &ReadSetupKey).Done());
  return list;
}

Result<RevokeKeyRequest> ReadRevokeKeyRequest(const json& j) {
  RevokeKeyRequest r;
  ObjectReader reader(j);
  // Either key may be absent; which one must be given is the service's rule.
  if (j.is_object() && j.contains("id")) reader.Text("id", r.id);
  if (j.is_object() && j.contains("key")) reader.Text("key", r.key);
  TRY(reader.Flag("withDevices", r.withDevices, /*optional=*/true).Done());
  return r;
}

Result<RevokedKey> ReadRevokedKey(const json& j) {
  RevokedKey r;
  TRY(ObjectReader(j)
          .Text("setupKey", r.setupKey)
          .Text("project", r.project)
          .Texts("devices", r.devices)
          .Done());
  return r;
}

Result<RevokedDevice> ReadRevokedDevice(const json& j) {
  RevokedDevice r;
  TRY(ObjectReader(j).Text("device", r.device).Text("project", r.project).Done());
  return r;
}

Result<ServiceStatus> ReadServiceStatus(const json& j) {
  ServiceStatus s;
  TRY(ObjectReader(j)
          .Text("version", s.version)
          .Text("storage", s.storage)
          .Flag("ready", s.ready)
          .Number("uptimeSeconds", s.uptimeSeconds)
          .Number("projects", s.projects)
          .Number("secrets", s.secrets)
          .Number("devices", s.devices)
          .Number("setupKeys", s.setupKeys)
          .Done());
  return s;
}

}  // namespace

std::string Encode(const ProjectList& record) {
  return ObjectWriter().Objects("projects", record.projects, &EncodeProject).Done();
}

std::string Encode(const DeletedProject& d) {
  return ObjectWriter()
      .Text("project", d.project)
      .Number("secrets", d.secrets)
      .Number("devices", d.devices)
      .Number("setupKeys", d.setupKeys)
      .Done();
}

std::string Encode(const DeviceList& record) {
  return ObjectWriter().Objects("devices", record.devices, &EncodeDevice).Done();
}

std::string Encode(const SetupKeyList& record) {
  return ObjectWriter().Objects("setupKeys", record.setupKeys, &EncodeSetupKey).Done();
}

std::string Encode(const RevokeKeyRequest& r) {
  ObjectWriter writer;
  if (!r.id.empty()) writer.Text("id", r.id);
  if (!r.key.empty()) writer.Text("key", r.key);
  return writer.Flag("withDevices", r.withDevices).Done();
}

std::string Encode(const RevokedKey& r) {
  return ObjectWriter()
      .Text("setupKey", r.setupKey)
      .Text("project", r.project)
      .Texts("devices", r.devices)
      .Done();
}

std::string Encode(const RevokedDevice& r) {
  return ObjectWriter().Text("device", r.device).Text("project", r.project).Done();
}

std::string Encode(const ServiceStatus& s) {
  return ObjectWriter()
      .Text("version", s.version)
      .Text("storage", s.storage)
      .Flag("ready", s.ready)
      .Number("uptimeSeconds", s.uptimeSeconds)
      .Number("projects", s.projects)
      .Number("secrets", s.secrets)
      .Number("devices", s.devices)
      .Number("setupKeys", s.setupKeys)
      .Done();
}

Result<ProjectList> DecodeProjectList(std::string_view t) { return DecodeText(t, &ReadProjectList); }
Result<DeletedProject> DecodeDeletedProject(std::string_view t) {
  return DecodeText(t, &ReadDeletedProject);
}
Result<DeviceList> DecodeDeviceList(std::string_view t) { return DecodeText(t, &ReadDeviceList); }
Result<SetupKeyList> DecodeSetupKeyList(std::string_view t) {
  return DecodeText(t, &ReadSetupKeyList);
}
Result<RevokeKeyRequest> DecodeRevokeKeyRequest(std::string_view t) {
  return DecodeText(t, &ReadRevokeKeyRequest);
}
Result<RevokedKey> DecodeRevokedKey(std::string_view t) { return DecodeText(t, &ReadRevokedKey); }
Result<RevokedDevice> DecodeRevokedDevice(std::string_view t) {
  return DecodeText(t, &ReadRevokedDevice);
}
Result<ServiceStatus> DecodeServiceStatus(std::string_view t) {
  return DecodeText(t, &ReadServiceStatus);
}

}  // namespace tessra::server::wire
