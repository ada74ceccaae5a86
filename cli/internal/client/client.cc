/*
 * Implements the API client. Each call builds an ExchangeRequest from the base URL, the path and a
 * bearer credential, then sends it through an HttpClient on the shared curl transport. Conclude
 * turns the response into a result: transport failures, statuses of 400 and above, and undecodable
 * JSON become errors, and a ResponseDecoder fills the caller's record. Enroll, IssueToken and
 * Revoke make one-off clients from a base URL and key. GetSecrets issues its GETs overlapped and
 * reports failures in variable-name order.
 */
#include "cli/internal/client/client.h"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "shared/http/curl_transport.h"
#include "shared/http/path_segment.h"
#include "shared/json_codec.h"
#include "shared/quote.h"

namespace tessra::client {

using shared::http::EscapePathSegment;
using shared::http::ExchangeRequest;
using shared::http::Headers;
using shared::http::HttpClient;
using shared::http::HttpResponse;
using shared::http::Url;

namespace {

// The time limit given to every HttpClient that New builds.
constexpr std::chrono::seconds kExchangeTimeout{20};

template <typename Record>
ResponseDecoder Into(Record& record) {
  // The decoder holds a reference to record, which must outlive the Do call; every caller here
  // passes a local that lives through it.
  return [&record](const nlohmann::json& json) { return shared::Decode(json, record); };
}

std::string SecretsPath(std::string_view project) {
  return "/v1/projects/" + EscapePathSegment(project) + "/secrets";
}

std::string SecretPath(std::string_view project, std::string_view key) {
  return SecretsPath(project) + "/" + EscapePathSegment(key);
}

// The context of a failed fetch; key and name come from the project file.
std::string Fetching(std::string_view key, std::string_view name) {
  // Both strings are escaped so that control characters in the project file print visibly in the
  // error.
  return fmt::format("fetching {} (env: {})", shared::EscapeControls(key),
                     shared::EscapeControls(name));
}

// The kernel refuses to start a program whose environment holds a longer string; no value
// over that size could ever reach the child.
Result<void> FitsAnEnvironmentString(std::string_view name, std::string_view value) {
  // Counts the name, the '=', the value and the terminating NUL. Example: PORT with a 4-byte value
  // takes 10 bytes.
  const size_t size = name.size() + 1 + value.size() + 1;
  if (size <= kMaxEnvironmentString) return {};
  return Fail(fmt::format("{}=<value> takes {} bytes with its terminating NUL, more than the {} "
                          "that one environment string may hold",
                          shared::EscapeControls(name), size, kMaxEnvironmentString));
}

Error ApiError(long status, std::string_view body) {
  shared::ErrorResponse answer;
  auto json = shared::ParseJson(body);
  // The server's text is used only when the body parses, decodes and has a non-empty Error;
  // otherwise only the status is shown.
  if (json && shared::Decode(*json, answer) && !answer.Error.empty()) {
    return Error(fmt::format("API error {}: {}", status, shared::EscapeControls(answer.Error)));
  }
  return Error(fmt::format("API error {}", status));
}

}  // namespace

// Trailing slashes are stripped so that paths beginning with '/' join without a double slash.
Client New(std::string_view base_url, std::string credential) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return Client{std::string(base_url), std::move(credential),
                HttpClient(&shared::http::SharedCurlTransport(), kExchangeTimeout, &std::getenv)};
}

Result<ExchangeRequest> Client::Request(std::string_view method, std::string_view path,
                                        std::optional<std::string> request_json) const {
  // libcurl reads the URL as well as sending it: without libcurl the request fails.
  if (auto loaded = shared::http::LoadUrlReader(); !loaded) {
    return Wrap(fmt::format("request to {} failed", path), std::move(loaded).error());
  }
  // The URL is parsed again from the trimmed base plus the path for every request.
  TRY_ASSIGN(Url url, shared::http::ParseUrl(baseURL + std::string(path)));
  // The credential is sent as a bearer token on every call; Content-Type is added only when there
  // is a body.
  Headers headers{{"Authorization", "Bearer " + setupKey}};
  if (request_json) headers.emplace_back("Content-Type", "application/json");
  return ExchangeRequest{std::string(method), std::move(url), std::move(headers),
                         std::move(request_json)};
}

Result<void> Client::Conclude(std::string_view path, Result<HttpResponse> response,
                             const ResponseDecoder& decode) {
  if (!response) {
    // Transport failures are wrapped with the path, not the full URL.
    return Wrap(fmt::format("request to {} failed", path), std::move(response).error());
  }
  // Any status of 400 or more fails before decoding, even when a decoder is given.
  if (response->status >= 400) return Fail(ApiError(response->status, response->body));
  // No decoder, or an empty body, counts as success and leaves the record untouched.
  if (!decode || response->body.empty()) return {};
  auto json = shared::ParseJson(response->body);
  if (!json) return Wrap("decoding response", std::move(json).error());
  if (auto decoded = decode(*json); !decoded) {
    return Wrap("decoding response", std::move(decoded).error());
  }
  return {};
}

Result<void> Client::Do(std::string_view method, std::string_view path,
                        std::optional<std::string> request_json,
                        const ResponseDecoder& decode) const {
  TRY_ASSIGN(ExchangeRequest request, Request(method, path, std::move(request_json)));
  return Conclude(path, http.Do(std::move(request)), decode);
}

Result<shared::EnrollResponse> Enroll(std::string_view base_url, std::string setup_key,
                                      std::string project, std::string device_name) {
  shared::EnrollResponse enrolled;
  const shared::EnrollRequest request{std::move(project), std::move(device_name)};
  // Here the bearer is the setup key, while IssueToken and Revoke send the refresh token.
  TRY(New(base_url, std::move(setup_key))
          .Do("POST", "/v1/enroll", shared::Encode(request), Into(enrolled)));
  return enrolled;
}

Result<shared::TokenResponse> IssueToken(std::string_view base_url, std::string refresh_token) {
  shared::TokenResponse token;
  TRY(New(base_url, std::move(refresh_token)).Do("POST", "/v1/token", std::nullopt, Into(token)));
  return token;
}

Result<void> Revoke(std::string_view base_url, std::string refresh_token) {
  return New(base_url, std::move(refresh_token)).Do("POST", "/v1/revoke", std::nullopt, nullptr);
}

Result<std::string> Client::GetSecret(std::string_view project, std::string_view key) const {
  shared::SecretEntry entry;
  TRY(Do("GET", SecretPath(project, key), std::nullopt, Into(entry)));
  return std::move(entry.Value);
}

Result<std::map<std::string, std::string>> Client::GetSecrets(
    std::string_view project, const std::map<std::string, std::string>& names_to_keys) const {
  // With no mapped variables, no request is made.
  if (names_to_keys.empty()) return {};
  // In the order of the variable names, which decides which failure is reported.
  std::vector<std::pair<std::string, std::string>> pairs(names_to_keys.begin(),
                                                         names_to_keys.end());
  std::vector<std::string> paths;
  std::vector<ExchangeRequest> requests;
  // The paths are kept because Conclude needs each one for error context after the requests have
  // been moved away.
  for (const auto& [name, key] : pairs) {
    paths.push_back(SecretPath(project, key));
    auto request = Request("GET", paths.back(), std::nullopt);
    if (!request) {
      return Wrap(Fetching(key, name), std::move(request).error());
    }
    // Each secret's response body is capped at kMaxSecretsAnswer.
    request->max_body = kMaxSecretsAnswer;
    requests.push_back(std::move(*request));
  }

  std::vector<std::optional<Result<std::string>>> values(pairs.size());
  // The callback fills values[i] as each response arrives and returns whether it succeeded; a
  // false return is what leaves later slots empty.
  http.DoOverlapped(std::move(requests), [&](size_t i, Result<HttpResponse> response) {
    shared::SecretEntry entry;
    auto outcome = Conclude(paths[i], std::move(response), Into(entry));
    // A value too large for a single environment string fails here, not when the child process is
    // started.
    if (outcome) outcome = FitsAnEnvironmentString(pairs[i].first, entry.Value);
    values[i] = outcome ? Result<std::string>(std::move(entry.Value))
                        : Fail(std::move(outcome).error());
    return values[i]->has_value();
  });

  std::map<std::string, std::string> result;
  // Failures are checked in variable-name order, so the first name in map order is reported, not
  // the first failure to arrive.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!values[i]) continue;  // not started after another pair failed
    if (!*values[i]) {
      return Wrap(Fetching(pairs[i].second, pairs[i].first), std::move(*values[i]).error());
    }
  }
  for (size_t i = 0; i < pairs.size(); ++i) result.emplace(pairs[i].first, std::move(**values[i]));
  return result;
}

Result<void> Client::SetSecret(std::string_view project, std::string_view key,
                               std::string_view value) const {
  const shared::SetSecretRequest request{std::string(value)};
  // The value travels in the JSON body, never in the URL.
  return Do("PUT", SecretPath(project, key), shared::Encode(request), nullptr);
}

Result<void> Client::DeleteSecret(std::string_view project, std::string_view key) const {
  return Do("DELETE", SecretPath(project, key), std::nullopt, nullptr);
}

Result<std::vector<shared::SecretMeta>> Client::ListSecrets(std::string_view project) const {
  std::vector<shared::SecretMeta> list;
  // The listing decodes straight into a vector of metadata entries.
  TRY(Do("GET", SecretsPath(project), std::nullopt, Into(list)));
  return list;
}

Result<shared::CreateProjectResponse> Client::CreateProject(std::string_view name) const {
  shared::CreateProjectResponse created;
  const shared::CreateProjectRequest request{std::string(name)};
  TRY(Do("POST", "/v1/projects", shared::Encode(request), Into(created)));
  return created;
}

Result<shared::RotateKeyResponse> Client::RotateKey(std::string_view project) const {
  shared::RotateKeyResponse rotated;
  // The POST has no body, so it is sent without a Content-Type header.
  TRY(Do("POST", "/v1/projects/" + EscapePathSegment(project) + "/rotate-key", std::nullopt,
         Into(rotated)));
  return rotated;
}

Result<shared::IssueKeyResponse> Client::IssueSetupKey(std::string_view project,
                                                       std::string_view role) const {
  shared::IssueKeyResponse issued;
  const shared::IssueKeyRequest request{std::string(role)};
  TRY(Do("POST", "/v1/projects/" + EscapePathSegment(project) + "/setup-key",
         shared::Encode(request), Into(issued)));
  return issued;
}

}  // namespace tessra::client
