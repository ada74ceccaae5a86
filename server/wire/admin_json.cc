/*
 * Turns the admin records into compact JSON text and back. Each record type has one Fields
 * overload that names its keys in order; ObjectWriter::Write runs it to append key and value pairs
 * to a string, and ObjectReader::Read runs the same overload to copy each key from a parsed object
 * into a default-built record. Decode parses the text first, so bad syntax and a missing or
 * mistyped key both come back as an Error. The public Encode and Decode functions only choose the
 * record type.
 */
#include "server/wire/admin_json.h"

#include <optional>
#include <type_traits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "shared/json_codec.h"

namespace tessra::server::wire {
namespace {

using nlohmann::json;
using shared::EncodeJsonString;

// Each record names its keys once, in Fields below; ObjectWriter and ObjectReader walk that
// list, one writing the keys in order, the other reading them back.
template <typename Record, typename Wanted>
concept RecordOf = std::is_same_v<std::remove_const_t<Record>, Wanted>;

// RecordOf ignores const, so the writer's const record and the reader's mutable one reach the same
// overload; a key added here is both written and then required by the reader.
template <typename Io>
void Fields(Io& io, RecordOf<ProjectInfo> auto& p) {
  io.Text("name", p.name)
      .Text("created", p.created)
      .Number("secrets", p.secrets)
      .Number("devices", p.devices)
      .Number("setupKeys", p.setupKeys);
}

template <typename Io>
void Fields(Io& io, RecordOf<DeviceInfo> auto& d) {
  io.Text("id", d.id)
      .Text("name", d.name)
      .Text("role", d.role)
      .Text("created", d.created)
      .Text("lastUsed", d.lastUsed)
      .Text("setupKey", d.setupKey);
}

template <typename Io>
void Fields(Io& io, RecordOf<SetupKeyInfo> auto& k) {
  io.Text("id", k.id)
      .Text("role", k.role)
      .Text("created", k.created)
      .Text("lastUsed", k.lastUsed)
      .Texts("devices", k.devices);
}

template <typename Io>
void Fields(Io& io, RecordOf<ProjectList> auto& l) {
  // Each project is written and read through its own Fields overload as a nested object.
  io.Objects("projects", l.projects);
}

template <typename Io>
void Fields(Io& io, RecordOf<DeletedProject> auto& d) {
  io.Text("project", d.project)
      .Number("secrets", d.secrets)
      .Number("devices", d.devices)
      .Number("setupKeys", d.setupKeys);
}

template <typename Io>
void Fields(Io& io, RecordOf<DeviceList> auto& l) {
  io.Objects("devices", l.devices);
}

template <typename Io>
void Fields(Io& io, RecordOf<SetupKeyList> auto& l) {
  io.Objects("setupKeys", l.setupKeys);
}

// Either key may be absent (the writer leaves an empty one out); which one must be given is
// the service's rule.
template <typename Io>
void Fields(Io& io, RecordOf<RevokeKeyRequest> auto& r) {
  // The writer always writes withDevices, even when false, while the reader leaves a missing key
  // at the record's default.
  io.OptionalText("id", r.id).OptionalText("key", r.key).OptionalFlag("withDevices", r.withDevices);
}

template <typename Io>
void Fields(Io& io, RecordOf<RevokedKey> auto& r) {
  io.Text("setupKey", r.setupKey).Text("project", r.project).Texts("devices", r.devices);
}

template <typename Io>
void Fields(Io& io, RecordOf<RevokedDevice> auto& r) {
  io.Text("device", r.device).Text("project", r.project);
}

template <typename Io>
void Fields(Io& io, RecordOf<ServiceStatus> auto& s) {
  io.Text("version", s.version)
      .Text("storage", s.storage)
      .Flag("ready", s.ready)
      .Number("uptimeSeconds", s.uptimeSeconds)
      .Number("projects", s.projects)
      .Number("secrets", s.secrets)
      .Number("devices", s.devices)
      .Number("setupKeys", s.setupKeys);
}

// Writes one compact object, key by key in the order named.
class ObjectWriter {
 public:
  ObjectWriter& Text(std::string_view key, const std::string& value) {
    // EncodeJsonString quotes and escapes the value, so quotes and newlines in names survive the
    // round trip.
    return Key(key).Append(EncodeJsonString(value));
  }
  ObjectWriter& OptionalText(std::string_view key, const std::string& value) {
    // An empty value is left out, and the reader then leaves the field at its empty default, so
    // both ways agree.
    return value.empty() ? *this : Text(key, value);
  }
  ObjectWriter& Number(std::string_view key, std::int64_t value) {
    return Key(key).Append(fmt::format("{}", value));
  }
  ObjectWriter& Flag(std::string_view key, bool value) {
    return Key(key).Append(value ? "true" : "false");
  }
  ObjectWriter& OptionalFlag(std::string_view key, bool value) { return Flag(key, value); }
  ObjectWriter& Texts(std::string_view key, const std::vector<std::string>& values) {
    std::string list = "[";
    for (const std::string& value : values) {
      // A size above one means an element already follows the "[", so the comma goes before every
      // element but the first, as in ["a","b"].
      if (list.size() > 1) list += ',';
      list += EncodeJsonString(value);
    }
    return Key(key).Append(list + "]");
  }
  template <typename Element>
  ObjectWriter& Objects(std::string_view key, const std::vector<Element>& values) {
    std::string list = "[";
    for (const Element& value : values) {
      if (list.size() > 1) list += ',';
      // Write gives each element a complete object with its own closing brace.
      list += Write(value);
    }
    return Key(key).Append(list + "]");
  }

  template <typename Record>
  static std::string Write(const Record& record) {
    ObjectWriter writer;
    Fields(writer, record);
    // text_ opens with "{" and Key adds the commas, so only the closing brace is left, as in
    // {"device":"d","project":"p"}.
    return writer.text_ + "}";
  }

 private:
  ObjectWriter& Key(std::string_view key) {
    // text_ is just "{" before the first key, so no comma goes ahead of it.
    if (text_.size() > 1) text_ += ',';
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

// Reads the keys of one object, each required unless named optional; the first fault sticks.
class ObjectReader {
 public:
  explicit ObjectReader(const json& object) : object_(object) {
    // With the fault already set, every later Find returns nothing and Read reports this type
    // error.
    if (!object.is_object()) fault_ = shared::JsonTypeError("object", object);
  }
  ObjectReader& Text(std::string_view key, std::string& out) {
    if (const json* value = Find(key, "string", &json::is_string)) out = value->get<std::string>();
    return *this;
  }
  ObjectReader& OptionalText(std::string_view key, std::string& out) {
    // Present is false when the key is absent or a fault is already set, so an absent optional key
    // leaves out unchanged.
    return Present(key) ? Text(key, out) : *this;
  }
  ObjectReader& Number(std::string_view key, std::int64_t& out) {
    // Only JSON integers pass: a string such as "1" or a fraction is refused with a type fault.
    if (const json* value = Find(key, "integer", &json::is_number_integer)) {
      out = value->get<std::int64_t>();
    }
    return *this;
  }
  ObjectReader& Flag(std::string_view key, bool& out) {
    if (const json* value = Find(key, "boolean", &json::is_boolean)) out = value->get<bool>();
    return *this;
  }
  ObjectReader& OptionalFlag(std::string_view key, bool& out) {
    return Present(key) ? Flag(key, out) : *this;
  }
  ObjectReader& Texts(std::string_view key, std::vector<std::string>& out) {
    // Elements are appended to out; Read starts from a default record, so the list begins empty.
    const json* list = Find(key, "array", &json::is_array);
    if (!list) return *this;
    for (const json& element : *list) {
      // The first element that is not a string ends the walk; the strings already pushed are
      // dropped because Read discards a faulted record.
      if (!element.is_string()) return Fault(key, shared::JsonTypeError("string", element));
      out.push_back(element.get<std::string>());
    }
    return *this;
  }
  template <typename Element>
  ObjectReader& Objects(std::string_view key, std::vector<Element>& out) {
    const json* list = Find(key, "array", &json::is_array);
    if (!list) return *this;
    for (const json& element : *list) {
      // A nested fault comes back with its own key, and Fault prefixes this list's key, giving a
      // message that names both keys.
      auto read = Read<Element>(element);
      if (!read) return Fault(key, read.error());
      out.push_back(std::move(*read));
    }
    return *this;
  }

  template <typename Record>
  static Result<Record> Read(const json& object) {
    // Record must be default-constructible; keys the reader never reaches keep these defaults.
    Record record;
    ObjectReader reader(object);
    Fields(reader, record);
    // Any fault discards the partly filled record, so callers see either every field or an error.
    if (reader.fault_) return std::unexpected(*reader.fault_);
    return record;
  }

 private:
  bool Present(std::string_view key) const {
    // Checking fault_ keeps optional keys after a fault from being read at all.
    return !fault_ && object_.find(key) != object_.end();
  }
  const json* Find(std::string_view key, std::string_view type, bool (json::*is)() const noexcept) {
    if (fault_) return nullptr;
    auto found = object_.find(key);
    if (found == object_.end()) {
      // A missing key gets its own message, without the key prefix Fault adds, for example
      // "projects" is missing.
      fault_ = Error(fmt::format("\"{}\" is missing", key));
      return nullptr;
    }
    // Calls the type test passed in, such as is_string, on the found value.
    if (!((*found).*is)()) {
      Fault(key, shared::JsonTypeError(type, *found));
      return nullptr;
    }
    return &*found;
  }
  ObjectReader& Fault(std::string_view key, const Error& error) {
    // Only the first fault is kept; later ones, such as those of keys after it, are ignored.
    if (!fault_) fault_ = Error(fmt::format("\"{}\": {}", key, error.message()));
    return *this;
  }
  // A reference: the parsed json must outlive the reader, which holds within Read and Decode.
  const json& object_;
  std::optional<Error> fault_;
};

template <typename Record>
Result<Record> Decode(std::string_view text) {
  // A parse failure returns early with ParseJson's error; the test shows trailing text after the
  // object ends up here.
  TRY_ASSIGN(json parsed, shared::ParseJson(text));
  return ObjectReader::Read<Record>(parsed);
}

}  // namespace

// Each Encode only picks the Fields overload through the record's type.
std::string Encode(const ProjectList& record) { return ObjectWriter::Write(record); }
std::string Encode(const DeletedProject& record) { return ObjectWriter::Write(record); }
std::string Encode(const DeviceList& record) { return ObjectWriter::Write(record); }
std::string Encode(const SetupKeyList& record) { return ObjectWriter::Write(record); }
std::string Encode(const RevokeKeyRequest& record) { return ObjectWriter::Write(record); }
std::string Encode(const RevokedKey& record) { return ObjectWriter::Write(record); }
std::string Encode(const RevokedDevice& record) { return ObjectWriter::Write(record); }
std::string Encode(const ServiceStatus& record) { return ObjectWriter::Write(record); }

// Each decoder fixes the record type for Decode, which parses and then reads strictly.
Result<ProjectList> DecodeProjectList(std::string_view text) { return Decode<ProjectList>(text); }
Result<DeletedProject> DecodeDeletedProject(std::string_view text) {
  return Decode<DeletedProject>(text);
}
Result<DeviceList> DecodeDeviceList(std::string_view text) { return Decode<DeviceList>(text); }
Result<SetupKeyList> DecodeSetupKeyList(std::string_view text) {
  return Decode<SetupKeyList>(text);
}
Result<RevokeKeyRequest> DecodeRevokeKeyRequest(std::string_view text) {
  return Decode<RevokeKeyRequest>(text);
}
Result<RevokedKey> DecodeRevokedKey(std::string_view text) { return Decode<RevokedKey>(text); }
Result<RevokedDevice> DecodeRevokedDevice(std::string_view text) {
  return Decode<RevokedDevice>(text);
}
Result<ServiceStatus> DecodeServiceStatus(std::string_view text) {
  return Decode<ServiceStatus>(text);
}

}  // namespace tessra::server::wire
