// The client of the secrets service: one bearer credential, one base URL; one request at a time,
// but the secrets of GetSecrets side by side.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/error.h"
#include "shared/http/http_client.h"
#include "shared/wire.h"

namespace tessra::client {

// Each answer of GetSecrets is read up to this size, so that a batch holds bounded memory.
inline constexpr size_t kMaxSecretsAnswer = size_t{1} << 20;
// The longest string, its terminating NUL included, that the kernel takes into a program's
// environment (MAX_ARG_STRLEN).
inline constexpr size_t kMaxEnvironmentString = 131072;

// Fills a caller's record from a parsed response body.
using ResponseDecoder = std::function<Result<void>(const nlohmann::json&)>;

// Made by New and not changed afterwards; copies share the process's connections.
struct Client {
  std::string baseURL;   // without trailing "/"; request paths are appended to it directly
  std::string setupKey;  // the bearer credential of every request, whichever kind it is
  shared::http::HttpClient http;  // 20 seconds for a whole exchange, redirects included

  Result<std::string> GetSecret(std::string_view project, std::string_view key) const;
  // Variable name to value, one request per variable, the requests side by side. Fails whole:
  // after a failure no further request starts, those under way are waited for, and the failure
  // reported is that of the first failing variable by name. The values are for a child's
  // environment: each answer is read up to kMaxSecretsAnswer, and a variable whose
  // "NAME=value" exceeds kMaxEnvironmentString fails its fetch.
  Result<std::map<std::string, std::string>> GetSecrets(
      std::string_view project, const std::map<std::string, std::string>& names_to_keys) const;
  Result<void> SetSecret(std::string_view project, std::string_view key,
                         std::string_view value) const;
  Result<void> DeleteSecret(std::string_view project, std::string_view key) const;
  Result<std::vector<shared::SecretMeta>> ListSecrets(std::string_view project) const;
  Result<shared::CreateProjectResponse> CreateProject(std::string_view name) const;
  Result<shared::RotateKeyResponse> RotateKey(std::string_view project) const;
  Result<shared::IssueKeyResponse> IssueSetupKey(std::string_view project,
                                                 std::string_view role) const;

  // One exchange: sends `request_json` (when given) as the body, and decodes a non-empty answer
  // below 400 with `decode` (when given). Statuses of 400 and above fail as "API error".
  Result<void> Do(std::string_view method, std::string_view path,
                  std::optional<std::string> request_json, const ResponseDecoder& decode) const;

 private:
  // The exchange Do makes, before anything is sent; fails on a URL that cannot be parsed.
  Result<shared::http::ExchangeRequest> Request(std::string_view method, std::string_view path,
                                  std::optional<std::string> request_json) const;
  // What the answer to the exchange for `path` (or its failure) means to the caller.
  static Result<void> Conclude(std::string_view path, Result<shared::http::HttpResponse> response,
                               const ResponseDecoder& decode);
};

// A client for `base_url` (trailing "/" removed) that sends `credential` as its bearer token.
Client New(std::string_view base_url, std::string credential);

Result<shared::EnrollResponse> Enroll(std::string_view base_url, std::string setup_key,
                                      std::string project, std::string device_name);
Result<shared::TokenResponse> IssueToken(std::string_view base_url, std::string refresh_token);
Result<void> Revoke(std::string_view base_url, std::string refresh_token);

}  // namespace tessra::client
