// The records exchanged with the secrets service, and their JSON forms.
//
// Every field is a string. Encode writes compact JSON with the keys in field order and leaves an
// optional key out when its value is empty. Decode reads a parsed document leniently about key
// case and absent keys, strictly about value types; on failure the output record is untouched.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/error.h"

namespace tessra::shared {

struct EnrollRequest {
  std::string Project;
  std::string DeviceName;  // optional
};

struct EnrollResponse {
  std::string RefreshToken;
  std::string DeviceID;
  std::string Project;
  std::string Role;
};

struct TokenResponse {
  std::string AccessToken;
  std::string ExpiresAt;  // opaque
  std::string Role;
};

struct SecretEntry {
  std::string Key;
  std::string Value;  // optional
};

struct SecretMeta {
  std::string Key;
  std::string UpdatedAt;  // optional, opaque
};

struct SetSecretRequest {
  std::string Value;  // written also when empty
};

struct CreateProjectRequest {
  std::string Name;
};

struct CreateProjectResponse {
  std::string Project;
  std::string SetupKey;
};

struct RotateKeyResponse {
  std::string SetupKey;
};

struct IssueKeyRequest {
  std::string Role;  // optional
};

struct IssueKeyResponse {
  std::string Project;
  std::string SetupKey;
  std::string Role;
};

struct ErrorResponse {
  std::string Error;
};

std::string Encode(const EnrollRequest& record);
std::string Encode(const EnrollResponse& record);
std::string Encode(const TokenResponse& record);
std::string Encode(const SecretEntry& record);
std::string Encode(const SecretMeta& record);
std::string Encode(const SetSecretRequest& record);
std::string Encode(const CreateProjectRequest& record);
std::string Encode(const CreateProjectResponse& record);
std::string Encode(const RotateKeyResponse& record);
std::string Encode(const IssueKeyRequest& record);
std::string Encode(const IssueKeyResponse& record);
std::string Encode(const ErrorResponse& record);
// A JSON array of the elements, in order.
std::string Encode(const std::vector<SecretMeta>& list);

Result<void> Decode(const nlohmann::json& json, EnrollRequest& out);
Result<void> Decode(const nlohmann::json& json, EnrollResponse& out);
Result<void> Decode(const nlohmann::json& json, TokenResponse& out);
Result<void> Decode(const nlohmann::json& json, SecretEntry& out);
Result<void> Decode(const nlohmann::json& json, SecretMeta& out);
Result<void> Decode(const nlohmann::json& json, SetSecretRequest& out);
Result<void> Decode(const nlohmann::json& json, CreateProjectRequest& out);
Result<void> Decode(const nlohmann::json& json, CreateProjectResponse& out);
Result<void> Decode(const nlohmann::json& json, RotateKeyResponse& out);
Result<void> Decode(const nlohmann::json& json, IssueKeyRequest& out);
Result<void> Decode(const nlohmann::json& json, IssueKeyResponse& out);
Result<void> Decode(const nlohmann::json& json, ErrorResponse& out);
// A JSON array of objects (a null element gives an empty record); null gives an empty list.
Result<void> Decode(const nlohmann::json& json, std::vector<SecretMeta>& out);

}  // namespace tessra::shared
