// One request, as raw bytes, through what the HTTP layer does with it once the library has parsed
// it: the path split and decoded, the route matched, the route's handler run against the service
// on the memory storage, and the reply checked. Every input gets a fresh service with one project,
// one stored secret and a credential of every kind, so that an input means the same on its own as
// in a run.
//
// Input: "METHOD TARGET\nBEARER\nBODY". A BEARER of "@admin", "@admin-access", "@readonly",
// "@writeonly", "@setup-key" or "@refresh" stands for that credential as minted at start; any
// other text is sent as it is. The project is "p" and holds the secret "K".
//
// Properties: no crash; the status is one the API uses; a refusal's body is one JSON object with
// a non-empty string "error" and names no credential and no stored value; a success's body is
// valid JSON (none for 204); a 405 says what is allowed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http/path_segments.h"
#include "server/http/reply.h"
#include "server/http/routes.h"
#include "server/http/status.h"
#include "server/service/audit_log.h"
#include "server/service/secrets_service.h"
#include "server/storage/memory/memory_storage.h"
#include "shared/json_codec.h"

namespace {

using namespace tessra::server;

constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr std::string_view kProject = "p";
constexpr std::string_view kStoredValue = "stored-value-that-no-refusal-may-show";
constexpr std::string_view kAddress = "192.0.2.1";

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <typename T>
T Must(tessra::Result<T> result, const char* what) {
  if (!result) Die(what, result.error().message());
  return std::move(*result);
}

template <typename T>
T Must(service::Answer<T> answer, const char* what) {
  if (!answer) Die(what, answer.error().message);
  return std::move(*answer);
}

// A service on fresh memory storage, with a credential of every kind for project "p".
struct World {
  storage::memory::MemoryStorage storage;
  std::unique_ptr<service::AuditLog> audit;
  std::unique_ptr<service::Api> api;
  std::map<std::string, std::string, std::less<>> credentials;

  World() {
    audit = Must(service::AuditLog::Open(""), "audit log");
    const std::string adminToken(32, 'A');
    // No address is ever locked out, so that every input reaches the code it aims at.
    api = Must(service::OpenService(storage, Must(service::SecretKey::Random(), "root key"),
                                    *audit,
                                    {.statusOf = http::HttpStatus,
                                     .adminToken = adminToken,
                                     .maxFailures = 1 << 30}),
               "service");
    credentials["@admin"] = adminToken;
    const service::Caller admin{adminToken, kAddress};
    auto created = Must(api->CreateProject(admin, {.Name = std::string(kProject)}), "project");
    auto enroll = [&](const std::string& setupKey) {
      auto device = Must(api->Enroll({setupKey, kAddress}, {.Project = std::string(kProject)}),
                         "enroll");
      return std::pair{device.RefreshToken,
                       Must(api->IssueToken({device.RefreshToken, kAddress}), "token")
                           .AccessToken};
    };
    auto [refresh, adminAccess] = enroll(created.SetupKey);
    credentials["@refresh"] = refresh;
    credentials["@admin-access"] = adminAccess;
    for (const char* role : {"readonly", "writeonly"}) {
      auto key = Must(api->IssueSetupKey(admin, kProject, {.Role = role}), "setup key");
      credentials[std::string("@") + role] = enroll(key.SetupKey).second;
    }
    credentials["@setup-key"] =
        Must(api->IssueSetupKey(admin, kProject, {.Role = "writeonly"}), "setup key").SetupKey;
    if (auto stored = api->PutSecret({adminAccess, kAddress}, kProject, "K",
                                     {.Value = std::string(kStoredValue)});
        !stored) {
      Die("stored secret", stored.error().message);
    }
  }
};

// The answer the server gives, as it gives it; the Content-Length check happens before routing.
http::Reply Serve(World& world, std::string_view method, std::string_view target,
                  std::string_view bearer, std::string_view body) {
  const service::Caller caller{bearer, kAddress};
  auto segments = http::DecodePathSegments(target);
  if (!segments) return http::ErrorReply(400, "malformed percent-encoding in path");
  http::RouteMatch match = http::MatchRoute(method, *segments);
  if (!match.route) return http::NoRouteReply(match);
  if (body.size() > kMaxBodyBytes) return http::ErrorReply(413, "request body too large");
  return match.route->handle(*world.api, caller, match.args, body);
}

// `sent`: the path and body as the caller sent them. A refusal may quote the caller's own words
// (an unknown role, say), so only what the caller did not send must never show.
void Check(const World& world, const http::Reply& reply, std::string_view sent) {
  switch (reply.status) {
    case 200: case 201: case 204: case 400: case 401: case 403: case 404: case 405: case 409:
    case 413: case 429: case 503:
      break;
    default:
      Die("a status the API does not use", std::to_string(reply.status));
  }
  if (reply.status == 204) {
    if (!reply.body.empty()) Die("a body on 204", reply.body);
    return;
  }
  auto parsed = tessra::shared::ParseJson(reply.body);
  if (!parsed) Die("a body that is not JSON", reply.body);
  if (reply.status < 400) return;
  const nlohmann::json* error = tessra::shared::FindField(*parsed, "error");
  if (!parsed->is_object() || parsed->size() != 1 || !error || !error->is_string() ||
      error->get_ref<const std::string&>().empty()) {
    Die("a refusal that is not {\"error\": \"...\"}", reply.body);
  }
  auto shows = [&](std::string_view hidden) {
    return reply.body.find(hidden) != std::string::npos && sent.find(hidden) == std::string::npos;
  };
  for (const auto& [name, credential] : world.credentials) {
    if (shows(credential)) Die("a refusal names a credential", name);
  }
  if (shows(kStoredValue)) Die("a refusal shows a value", reply.body);
  if (reply.status == 405 && reply.allow.empty()) Die("a 405 without Allow", reply.body);
}

// The next line of `rest` (without its line feed); the rest follows it.
std::string_view TakeLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view requestLine = TakeLine(rest);
  size_t space = requestLine.find(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view method = requestLine.substr(0, space);
  std::string_view target = requestLine.substr(space + 1);
  std::string_view bearer = TakeLine(rest);

  World world;
  if (auto found = world.credentials.find(bearer); found != world.credentials.end()) {
    bearer = found->second;
  }
  // What the caller sent, also as its JSON reads once escapes are undone.
  std::string sent = std::string(target) + std::string(rest);
  if (auto body = tessra::shared::ParseJson(rest)) {
    sent += body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  Check(world, Serve(world, method, target, bearer, rest), sent);
  return 0;
}
