/*
 * Maps a method and a decoded segment list to one entry of a constant routing table, and holds the
 * handlers those entries point at. MatchRoute scans the table in order and returns the first route
 * whose shape and method both fit, with the segments at wildcard positions as arguments. When none
 * fits, it returns the methods the path takes, and NoRouteReply turns them into a 405, or a 404
 * when there are none. Each handler reads its body through ReadRecord if it takes one, calls one
 * service operation and builds the Reply with AnswerReply.
 */
#include "server/http/routes.h"

#include <expected>
#include <type_traits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "server/http/admin_routes.h"
#include "shared/json_codec.h"
#include "shared/wire.h"

namespace tessra::server::http {
namespace {

using service::Api;
using service::Caller;

// The keys a record writes even when every field is empty are the ones it cannot do without.
template <typename Record>
const std::vector<std::string>& RequiredKeys() {
  // This is computed once per Record type, on first use. A default record is encoded and parsed
  // back, and every key the encoder still writes counts as required. If that parse fails, no key
  // is required.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    auto empty = shared::ParseJson(shared::Encode(Record{}));
    if (empty) {
      for (const auto& item : empty->items()) out.push_back(item.key());
    }
    return out;
  }();
  return keys;
}

// A request body as the record `Record`. `emptyIsObject`: an empty body stands for {} (a
// request whose fields are all optional).
template <typename Record>
std::expected<Record, Reply> ReadRecord(std::string_view body, bool emptyIsObject) {
  // Only routes that pass emptyIsObject accept an empty body. For the others the empty string
  // reaches ParseJson and fails as a 400, as an enroll request with no body does.
  if (body.empty() && emptyIsObject) body = "{}";
  auto parsed = shared::ParseJson(body);
  if (!parsed) {
    return std::unexpected(
        ErrorReply(400, fmt::format("request body: {}", parsed.error().message())));
  }
  if (!parsed->is_object()) {
    return std::unexpected(ErrorReply(400, "request body must be a JSON object"));
  }
  // Presence is checked before decoding, so a missing key gets its own message, for example that
  // "value" is required, rather than a decode error. A key present with a null value passes this
  // check.
  for (const std::string& key : RequiredKeys<Record>()) {
    if (!shared::FindField(*parsed, key)) {
      return std::unexpected(ErrorReply(400, fmt::format("\"{}\" is required", key)));
    }
  }
  Record record;
  // Decode fills the default record from the object. A field of the wrong type, such as a number
  // where a string belongs, gives a 400 with the decode error.
  if (auto decoded = shared::Decode(*parsed, record); !decoded) {
    return std::unexpected(
        ErrorReply(400, fmt::format("request body: {}", decoded.error().message())));
  }
  return record;
}

template <typename T>
Reply AnswerReply(const service::Answer<T>& answer, int status) {
  // The status passed in applies only to success; a refusal takes its status from RefusalReply.
  if (!answer) return RefusalReply(answer.error());
  // An operation with no result gives the status with an empty body, as the 204 routes need; any
  // other result is encoded as the JSON body.
  if constexpr (std::is_void_v<T>) {
    return Reply{.status = status};
  } else {
    return JsonReply(status, shared::Encode(*answer));
  }
}

Reply Healthz(Api&, const Caller&, PathArgs, std::string_view) {
  return JsonReply(200, R"({"status":"ok"})");
}

Reply Readyz(Api& api, const Caller&, PathArgs, std::string_view) {
  if (!api.Ready()) return ErrorReply(503, "storage is not reachable");
  return JsonReply(200, R"({"status":"ready"})");
}

Reply Enroll(Api& api, const Caller& caller, PathArgs, std::string_view body) {
  auto request = ReadRecord<shared::EnrollRequest>(body, false);
  if (!request) return request.error();
  return AnswerReply(api.Enroll(caller, *request), 200);
}

// The body is ignored because this route reads none; the caller's bearer alone goes on.
Reply IssueToken(Api& api, const Caller& caller, PathArgs, std::string_view) {
  return AnswerReply(api.IssueToken(caller), 200);
}

Reply Revoke(Api& api, const Caller& caller, PathArgs, std::string_view) {
  return AnswerReply(api.Revoke(caller), 204);
}

Reply CreateProject(Api& api, const Caller& caller, PathArgs, std::string_view body) {
  auto request = ReadRecord<shared::CreateProjectRequest>(body, false);
  if (!request) return request.error();
  return AnswerReply(api.CreateProject(caller, *request), 201);
}

Reply ListSecrets(Api& api, const Caller& caller, PathArgs args, std::string_view) {
  return AnswerReply(api.ListSecrets(caller, args[0]), 200);
}

Reply GetSecret(Api& api, const Caller& caller, PathArgs args, std::string_view) {
  return AnswerReply(api.GetSecret(caller, args[0], args[1]), 200);
}

// This is the batched form of GetSecret. Each request becomes a SecretRead of caller, project and
// key, the service answers all of them in one call, and one reply is built per answer, in the
// order the service returns them.
std::vector<Reply> GetSecrets(Api& api, std::span<const BatchedRequest> requests) {
  std::vector<service::SecretRead> reads;
  reads.reserve(requests.size());
  for (const BatchedRequest& request : requests) {
    reads.push_back({request.caller, request.args[0], request.args[1]});
  }
  std::vector<Reply> replies;
  replies.reserve(requests.size());
  for (const auto& answer : api.GetSecrets(reads)) replies.push_back(AnswerReply(answer, 200));
  return replies;
}

Reply PutSecret(Api& api, const Caller& caller, PathArgs args, std::string_view body) {
  auto request = ReadRecord<shared::SetSecretRequest>(body, false);
  if (!request) return request.error();
  return AnswerReply(api.PutSecret(caller, args[0], args[1], *request), 204);
}

Reply DeleteSecret(Api& api, const Caller& caller, PathArgs args, std::string_view) {
  return AnswerReply(api.DeleteSecret(caller, args[0], args[1]), 204);
}

Reply RotateKey(Api& api, const Caller& caller, PathArgs args, std::string_view) {
  return AnswerReply(api.RotateKey(caller, args[0]), 200);
}

Reply IssueSetupKey(Api& api, const Caller& caller, PathArgs args, std::string_view body) {
  // emptyIsObject is true, so an empty body issues a key with the request record's default fields.
  auto request = ReadRecord<shared::IssueKeyRequest>(body, true);
  if (!request) return request.error();
  return AnswerReply(api.IssueSetupKey(caller, args[0], *request), 200);
}

// Shapes are namespace-scope constant arrays because each Route keeps only a span over its shape.
constexpr std::string_view kHealthzPath[] = {"healthz"};
constexpr std::string_view kReadyzPath[] = {"readyz"};
constexpr std::string_view kMetricsPath[] = {"metrics"};
constexpr std::string_view kEnrollPath[] = {"v1", "enroll"};
constexpr std::string_view kTokenPath[] = {"v1", "token"};
constexpr std::string_view kRevokePath[] = {"v1", "revoke"};
constexpr std::string_view kProjectsPath[] = {"v1", "projects"};
constexpr std::string_view kSecretsPath[] = {"v1", "projects", kAnySegment, "secrets"};
constexpr std::string_view kSecretPath[] = {"v1", "projects", kAnySegment, "secrets",
                                            kAnySegment};
constexpr std::string_view kRotateKeyPath[] = {"v1", "projects", kAnySegment, "rotate-key"};
constexpr std::string_view kSetupKeyPath[] = {"v1", "projects", kAnySegment, "setup-key"};
constexpr std::string_view kAdminProjectsPath[] = {"v1", "admin", "projects"};
constexpr std::string_view kAdminProjectPath[] = {"v1", "admin", "projects", kAnySegment};
constexpr std::string_view kAdminDevicesPath[] = {"v1", "admin", "projects", kAnySegment,
                                                  "devices"};
constexpr std::string_view kAdminSetupKeysPath[] = {"v1", "admin", "projects", kAnySegment,
                                                    "setup-keys"};
constexpr std::string_view kAdminDevicePath[] = {"v1", "admin", "devices", kAnySegment};
constexpr std::string_view kAdminRevokeKeyPath[] = {"v1", "admin", "setup-keys", "revoke"};
constexpr std::string_view kAdminStatusPath[] = {"v1", "admin", "status"};

// Order matters here. MatchRoute takes the first fitting route, a 405's Allow lists methods in
// this order (GET, PUT, DELETE for a secret path), and an entry's index numbers it for counting.
constexpr Route kRoutes[] = {
    {"healthz", "GET", kHealthzPath, StorageUse::kNone, false, Healthz},
    {"readyz", "GET", kReadyzPath, StorageUse::kRead, false, Readyz},
    {"metrics", "GET", kMetricsPath, StorageUse::kNone, false, nullptr},
    {"enroll", "POST", kEnrollPath, StorageUse::kWrite, true, Enroll},
    {"token", "POST", kTokenPath, StorageUse::kWrite, false, IssueToken},
    {"revoke", "POST", kRevokePath, StorageUse::kWrite, false, Revoke},
    {"create-project", "POST", kProjectsPath, StorageUse::kWrite, true, CreateProject},
    {"list-secrets", "GET", kSecretsPath, StorageUse::kRead, false, ListSecrets},
    {"get-secret", "GET", kSecretPath, StorageUse::kRead, false, GetSecret, GetSecrets},
    {"put-secret", "PUT", kSecretPath, StorageUse::kWrite, true, PutSecret},
    {"delete-secret", "DELETE", kSecretPath, StorageUse::kWrite, false, DeleteSecret},
    {"rotate-key", "POST", kRotateKeyPath, StorageUse::kWrite, false, RotateKey},
    {"setup-key", "POST", kSetupKeyPath, StorageUse::kWrite, true, IssueSetupKey},
    // The operator's listings scan whole tables: a worker runs them, never a loop thread.
    {"list-projects", "GET", kAdminProjectsPath, StorageUse::kWrite, false, admin::ListProjects},
    {"delete-project", "DELETE", kAdminProjectPath, StorageUse::kWrite, false,
     admin::DeleteProject},
    {"list-devices", "GET", kAdminDevicesPath, StorageUse::kWrite, false, admin::ListDevices},
    {"list-setup-keys", "GET", kAdminSetupKeysPath, StorageUse::kWrite, false,
     admin::ListSetupKeys},
    {"revoke-device", "DELETE", kAdminDevicePath, StorageUse::kWrite, false, admin::RevokeDevice},
    {"revoke-setup-key", "POST", kAdminRevokeKeyPath, StorageUse::kWrite, true,
     admin::RevokeSetupKey},
    {"status", "GET", kAdminStatusPath, StorageUse::kWrite, false, admin::Status},
};

// A shape fits only a path of exactly its length, so a trailing "/" adds an empty segment and
// finds no route. Literal segments compare case-sensitively, and a wildcard takes any segment,
// even an empty one.
bool ShapeFits(std::span<const std::string_view> shape, std::span<const std::string> segments) {
  if (shape.size() != segments.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != kAnySegment && shape[i] != segments[i]) return false;
  }
  return true;
}

}  // namespace

std::span<const Route> AllRoutes() { return kRoutes; }

RouteMatch MatchRoute(std::string_view method, std::span<const std::string> segments) {
  // HEAD is folded into GET before the scan, and no entry names HEAD, so it never appears in
  // Allow.
  if (method == "HEAD") method = "GET";
  RouteMatch match;
  for (const Route& route : kRoutes) {
    if (!ShapeFits(route.shape, segments)) continue;
    // The comparison is exact, so "get" does not match GET and ends as a 405.
    if (route.method == method) {
      match.route = &route;
      for (size_t i = 0; i < segments.size(); ++i) {
        if (route.shape[i] == kAnySegment) match.args.push_back(segments[i]);
      }
      return match;
    }
    // Another method on the same shape is added to Allow, before a match as well, so allow can be
    // non-empty even when a route is returned.
    if (!match.allow.empty()) match.allow += ", ";
    match.allow += route.method;
  }
  return match;
}

Reply NoRouteReply(const RouteMatch& match) {
  if (match.allow.empty()) return ErrorReply(404, "not found");
  Reply reply = ErrorReply(405, "method not allowed");
  reply.allow = match.allow;
  return reply;
}

}  // namespace tessra::server::http
