/*
 * Turns each wire record into compact JSON and back using one constant table per record that lists
 * its keys, the string member each key maps to and whether an empty value is left out. A macro
 * expands every table into the pair of Encode and Decode overloads declared in wire.h. Encode
 * builds the text itself, escaping through EncodeJsonString, so keys come out in table order;
 * Decode points one StringField at each member and leaves key matching and type checking to
 * DecodeStringFields. The secret list wraps the SecretMeta pair into a JSON array form.
 */
#include "shared/wire.h"

#include <span>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "shared/json_codec.h"

namespace tessra::shared {
namespace {

// One key of a record: its JSON name, the member it maps to and whether an empty value is left
// out when writing.
template <typename Record>
struct Field {
  std::string_view key;
  // A pointer to member lets one table serve both directions: reading with record.*member when
  // encoding and taking &(out.*member) when decoding.
  std::string Record::*member;
  bool optional = false;
};

template <typename Record, size_t N>
std::string EncodeFields(const Record& record, const Field<Record> (&fields)[N]) {
  std::string out = "{";
  for (const Field<Record>& field : fields) {
    const std::string& value = record.*field.member;
    // Only optional fields are skipped, and only when empty; other fields are always written, so
    // SetSecretRequest{""} still gives {"value":""}.
    if (field.optional && value.empty()) continue;
    // A comma goes before every entry but the first: out stays "{" (size 1) until something is
    // written, which still holds when the first field was skipped as empty.
    if (out.size() > 1) out += ',';
    out += EncodeJsonString(field.key);
    out += ':';
    out += EncodeJsonString(value);
  }
  out += '}';
  return out;
}

template <typename Record, size_t N>
Result<void> DecodeFields(const nlohmann::json& json, Record& out,
                          const Field<Record> (&fields)[N]) {
  // One target per table row, N being the table's length; each points straight into `out`, so
  // DecodeStringFields fills the record's members itself.
  StringField targets[N];
  for (size_t i = 0; i < N; ++i) targets[i] = {fields[i].key, &(out.*fields[i].member)};
  return DecodeStringFields(json, targets);
}

constexpr Field<EnrollRequest> kEnrollRequest[] = {
    {"project", &EnrollRequest::Project},
    {"deviceName", &EnrollRequest::DeviceName, true},
};
constexpr Field<EnrollResponse> kEnrollResponse[] = {
    {"refreshToken", &EnrollResponse::RefreshToken},
    {"deviceId", &EnrollResponse::DeviceID},
    {"project", &EnrollResponse::Project},
    {"role", &EnrollResponse::Role},
};
constexpr Field<TokenResponse> kTokenResponse[] = {
    {"accessToken", &TokenResponse::AccessToken},
    {"expiresAt", &TokenResponse::ExpiresAt},
    {"role", &TokenResponse::Role},
};
constexpr Field<SecretEntry> kSecretEntry[] = {
    {"key", &SecretEntry::Key},
    {"value", &SecretEntry::Value, true},
};
constexpr Field<SecretMeta> kSecretMeta[] = {
    {"key", &SecretMeta::Key},
    {"updatedAt", &SecretMeta::UpdatedAt, true},
};
constexpr Field<SetSecretRequest> kSetSecretRequest[] = {
    {"value", &SetSecretRequest::Value},
};
constexpr Field<CreateProjectRequest> kCreateProjectRequest[] = {
    {"name", &CreateProjectRequest::Name},
};
constexpr Field<CreateProjectResponse> kCreateProjectResponse[] = {
    {"project", &CreateProjectResponse::Project},
    {"setupKey", &CreateProjectResponse::SetupKey},
};
constexpr Field<RotateKeyResponse> kRotateKeyResponse[] = {
    {"setupKey", &RotateKeyResponse::SetupKey},
};
constexpr Field<IssueKeyRequest> kIssueKeyRequest[] = {
    {"role", &IssueKeyRequest::Role, true},
};
constexpr Field<IssueKeyResponse> kIssueKeyResponse[] = {
    {"project", &IssueKeyResponse::Project},
    {"setupKey", &IssueKeyResponse::SetupKey},
    {"role", &IssueKeyResponse::Role},
};
constexpr Field<ErrorResponse> kErrorResponse[] = {
    {"error", &ErrorResponse::Error},
};

}  // namespace

// Each expansion defines both overloads for one record from its table, so adding a record means a
// struct and declarations in wire.h, a table above and one line below.
#define TESSRA_WIRE_RECORD(Record, fields)                                  \
  std::string Encode(const Record& record) { return EncodeFields(record, fields); } \
  Result<void> Decode(const nlohmann::json& json, Record& out) {            \
    return DecodeFields(json, out, fields);                                 \
  }

TESSRA_WIRE_RECORD(EnrollRequest, kEnrollRequest)
TESSRA_WIRE_RECORD(EnrollResponse, kEnrollResponse)
TESSRA_WIRE_RECORD(TokenResponse, kTokenResponse)
TESSRA_WIRE_RECORD(SecretEntry, kSecretEntry)
TESSRA_WIRE_RECORD(SecretMeta, kSecretMeta)
TESSRA_WIRE_RECORD(SetSecretRequest, kSetSecretRequest)
TESSRA_WIRE_RECORD(CreateProjectRequest, kCreateProjectRequest)
TESSRA_WIRE_RECORD(CreateProjectResponse, kCreateProjectResponse)
TESSRA_WIRE_RECORD(RotateKeyResponse, kRotateKeyResponse)
TESSRA_WIRE_RECORD(IssueKeyRequest, kIssueKeyRequest)
TESSRA_WIRE_RECORD(IssueKeyResponse, kIssueKeyResponse)
TESSRA_WIRE_RECORD(ErrorResponse, kErrorResponse)

#undef TESSRA_WIRE_RECORD

std::string Encode(const std::vector<SecretMeta>& list) {
  std::string out = "[";
  for (const SecretMeta& meta : list) {
    // Same first-entry rule as EncodeFields: "[" alone has size 1, so an empty list encodes to
    // "[]".
    if (out.size() > 1) out += ',';
    out += Encode(meta);
  }
  out += ']';
  return out;
}

Result<void> Decode(const nlohmann::json& json, std::vector<SecretMeta>& out) {
  // Elements decode into this local list and reach `out` only after all succeed, so a failure at
  // any index leaves `out` as it was.
  std::vector<SecretMeta> list;
  // A null document yields an empty list; any other type but an array fails with a type error.
  if (!json.is_null()) {
    if (!json.is_array()) {
      return Fail(JsonTypeError("array", json));
    }
    // Sizing first gives every element its own default record to decode into; a null element
    // therefore ends as an empty record at its index, as wire_test checks.
    list.resize(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
      auto decoded = Decode(json[i], list[i]);
      // The index prefix locates the failing element, e.g. "element 1: value of \"key\" is an
      // array, not a string" for a bad second entry.
      if (!decoded) return Wrap(fmt::format("element {}", i), std::move(decoded).error());
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace tessra::shared
