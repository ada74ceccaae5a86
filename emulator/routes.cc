/*
 * Connects the HTTP server to the Store. Every request reaches Dispatch, which decodes the raw
 * path, picks a handler by segment count and names, and answers 404 or 405 itself. Each handler
 * reads the bearer credential and any JSON body, calls one Store method, and turns its result or
 * Refusal into a JSON answer or a bare status. Errors the server library raises itself, such as
 * oversized bodies and exceptions, are rewritten into the same {"error": message} shape.
 * InstallRequestLog is separate and writes one line for each request.
 */
#include "emulator/routes.h"

#include <strings.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "emulator/path_segments.h"
#include "emulator/rfc3339.h"

namespace tessra::emulator {
namespace {

using json = nlohmann::json;

// Bodies of this size are far beyond any secret; refusing them keeps memory bounded.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

void SendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Names taken from a request path may hold bytes that are not UTF-8; never throw on them.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, std::string_view message) {
  SendJSON(res, status, json{{"error", message}});
}

// A kind outside the listed cases keeps status 500.
void SendRefusal(httplib::Response& res, const Refusal& refusal) {
  int status = 500;
  switch (refusal.kind) {
    case Refusal::Kind::kBadRequest:
      status = 400;
      break;
    case Refusal::Kind::kUnauthorized:
      status = 401;
      break;
    case Refusal::Kind::kForbidden:
      status = 403;
      break;
    case Refusal::Kind::kNotFound:
      status = 404;
      break;
    case Refusal::Kind::kConflict:
      status = 409;
      break;
  }
  SendError(res, status, refusal.message);
}

// The credential after "Bearer " (scheme in any letter case), or empty.
std::string BearerOf(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // strncasecmp compares only the scheme's seven characters, so "bearer abc" yields "abc". A
  // header that is missing or shorter than the scheme gives an empty credential.
  if (header.size() < kScheme.size() ||
      strncasecmp(header.c_str(), kScheme.data(), kScheme.size()) != 0) {
    return "";
  }
  return header.substr(kScheme.size());
}

// A request body's string fields. Absent and null read as empty; any other type is refused.
class Body {
 public:
  // `emptyIsObject`: an empty body stands for {} (a request whose fields are all optional).
  static std::optional<Body> Parse(const httplib::Request& req, httplib::Response& res,
                                   bool emptyIsObject) {
    // Of the handlers here, only IssueSetupKey passes emptyIsObject. For every other handler an
    // empty body fails parsing and gets a 400.
    if (req.body.empty() && emptyIsObject) return Body(json::object());
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
    json parsed = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      SendError(res, 400, "request body is not valid JSON");
      return std::nullopt;
    }
    if (!parsed.is_object()) {
      SendError(res, 400, "request body must be a JSON object");
      return std::nullopt;
    }
    return Body(std::move(parsed));
  }

  std::optional<std::string> String(std::string_view key, httplib::Response& res) const {
    auto field = object_.find(key);
    // A missing or null field reads as "", so String alone cannot tell that a field was absent;
    // PutSecret calls Has first for that reason.
    if (field == object_.end() || field->is_null()) return std::string();
    if (!field->is_string()) {
      SendError(res, 400, fmt::format("\"{}\" must be a string", key));
      return std::nullopt;
    }
    return field->get<std::string>();
  }

  bool Has(std::string_view key) const { return object_.contains(key); }

 private:
  explicit Body(json object) : object_(std::move(object)) {}
  json object_;
};

// Each handler returns right after a failed step, because Body has already written the 400 answer
// into `res`.
void Enroll(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto body = Body::Parse(req, res, false);
  if (!body) return;
  auto project = body->String("project", res);
  if (!project) return;
  auto deviceName = body->String("deviceName", res);
  if (!deviceName) return;
  auto enrolled = store.Enroll(BearerOf(req), *project, *deviceName);
  if (!enrolled) return SendRefusal(res, enrolled.error());
  SendJSON(res, 200,
           json{{"refreshToken", enrolled->refreshToken},
                {"deviceId", enrolled->deviceId},
                {"project", enrolled->project},
                {"role", RoleName(enrolled->role)}});
}

void IssueToken(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto grant = store.IssueToken(BearerOf(req));
  if (!grant) return SendRefusal(res, grant.error());
  SendJSON(res, 200,
           json{{"accessToken", grant->accessToken},
                {"expiresAt", FormatRFC3339(grant->expiresAt)},
                {"role", RoleName(grant->role)}});
}

void Revoke(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto revoked = store.Revoke(BearerOf(req));
  if (!revoked) return SendRefusal(res, revoked.error());
  res.status = 204;
}

void CreateProject(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto body = Body::Parse(req, res, false);
  if (!body) return;
  auto name = body->String("name", res);
  if (!name) return;
  auto created = store.CreateProject(BearerOf(req), *name);
  if (!created) return SendRefusal(res, created.error());
  // 201 marks the creation; the other handlers that return a body answer 200.
  SendJSON(res, 201, json{{"project", created->project}, {"setupKey", created->setupKey}});
}

void ListSecrets(Store& store, const std::string& project, const httplib::Request& req,
                 httplib::Response& res) {
  auto list = store.ListSecrets(BearerOf(req), project);
  if (!list) return SendRefusal(res, list.error());
  // Starting from an empty array makes a project with no secrets answer [] instead of null.
  json answer = json::array();
  for (const SecretInfo& info : *list) {
    answer.push_back(json{{"key", info.key}, {"updatedAt", FormatRFC3339(info.updatedAt)}});
  }
  SendJSON(res, 200, answer);
}

void GetSecret(Store& store, const std::string& project, const std::string& key,
               const httplib::Request& req, httplib::Response& res) {
  auto value = store.GetSecret(BearerOf(req), project, key);
  if (!value) return SendRefusal(res, value.error());
  SendJSON(res, 200, json{{"key", key}, {"value", *value}});
}

void PutSecret(Store& store, const std::string& project, const std::string& key,
               const httplib::Request& req, httplib::Response& res) {
  auto body = Body::Parse(req, res, false);
  if (!body) return;
  // This check comes before String because String reads an absent field as "", which would store
  // an empty value.
  if (!body->Has("value")) return SendError(res, 400, "\"value\" is required");
  auto value = body->String("value", res);
  if (!value) return;
  auto stored = store.PutSecret(BearerOf(req), project, key, std::move(*value));
  if (!stored) return SendRefusal(res, stored.error());
  res.status = 204;
}

void DeleteSecret(Store& store, const std::string& project, const std::string& key,
                  const httplib::Request& req, httplib::Response& res) {
  auto deleted = store.DeleteSecret(BearerOf(req), project, key);
  if (!deleted) return SendRefusal(res, deleted.error());
  res.status = 204;
}

void RotateKey(Store& store, const std::string& project, const httplib::Request& req,
               httplib::Response& res) {
  auto key = store.RotateKey(BearerOf(req), project);
  if (!key) return SendRefusal(res, key.error());
  SendJSON(res, 200, json{{"setupKey", *key}});
}

void IssueSetupKey(Store& store, const std::string& project, const httplib::Request& req,
                   httplib::Response& res) {
  auto body = Body::Parse(req, res, true);
  if (!body) return;
  auto role = body->String("role", res);
  if (!role) return;
  auto issued = store.IssueSetupKey(BearerOf(req), project, *role);
  if (!issued) return SendRefusal(res, issued.error());
  SendJSON(res, 200,
           json{{"project", issued->project},
                {"setupKey", issued->setupKey},
                {"role", RoleName(issued->role)}});
}

// The Allow header lists the methods that this path does accept.
void MethodNotAllowed(httplib::Response& res, const char* allow) {
  res.set_header("Allow", allow);
  SendError(res, 405, "method not allowed");
}

void Dispatch(Store& store, const httplib::Request& req, httplib::Response& res) {
  // Works on req.target, still encoded, so "a%2Fb" becomes the single segment "a/b".
  auto decoded = DecodePathSegments(req.target);
  if (!decoded) return SendError(res, 400, "malformed percent-encoding in path");
  const std::vector<std::string>& s = *decoded;
  const std::string& method = req.method;
  // HEAD takes the GET path everywhere below.
  bool get = method == "GET" || method == "HEAD";

  // For example, "/v1" (one segment) and "/v2/token" both end here.
  if (s.size() < 2 || s[0] != "v1") return SendError(res, 404, "not found");
  // A two-segment name is looked up before the method is checked, so an unknown name gets 404 and
  // a known name with the wrong method gets 405.
  if (s.size() == 2) {
    void (*handler)(Store&, const httplib::Request&, httplib::Response&) = nullptr;
    if (s[1] == "enroll") handler = Enroll;
    if (s[1] == "token") handler = IssueToken;
    if (s[1] == "revoke") handler = Revoke;
    if (s[1] == "projects") handler = CreateProject;
    if (!handler) return SendError(res, 404, "not found");
    if (method != "POST") return MethodNotAllowed(res, "POST");
    return handler(store, req, res);
  }
  // From here s[2] exists because there are at least three segments, though it may be empty, as in
  // "/v1/projects//secrets".
  if (s[1] != "projects") return SendError(res, 404, "not found");
  const std::string& project = s[2];
  if (s.size() == 4 && s[3] == "secrets") {
    if (!get) return MethodNotAllowed(res, "GET");
    return ListSecrets(store, project, req, res);
  }
  if (s.size() == 5 && s[3] == "secrets") {
    const std::string& key = s[4];
    if (get) return GetSecret(store, project, key, req, res);
    if (method == "PUT") return PutSecret(store, project, key, req, res);
    if (method == "DELETE") return DeleteSecret(store, project, key, req, res);
    return MethodNotAllowed(res, "GET, PUT, DELETE");
  }
  if (s.size() == 4 && (s[3] == "rotate-key" || s[3] == "setup-key")) {
    if (method != "POST") return MethodNotAllowed(res, "POST");
    if (s[3] == "rotate-key") return RotateKey(store, project, req, res);
    return IssueSetupKey(store, project, req, res);
  }
  // Three segments, such as "/v1/projects/p", and any unrecognised longer path end here.
  SendError(res, 404, "not found");
}

}  // namespace

void InstallRoutes(httplib::Server& server, Store& store) {
  // Routing works on the raw target: the server's own matching sees the path already decoded,
  // where "a%2Fb" would look like two segments.
  auto dispatch = [&store](const httplib::Request& req, httplib::Response& res) {
    Dispatch(store, req, res);
  };
  // The catch-all patterns hand every path of these methods to Dispatch, which does its own
  // matching.
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Delete(".*", dispatch);
  server.Patch(".*", dispatch);
  server.Options(".*", dispatch);
  // A request with neither Content-Length nor Transfer-Encoding has an empty body, but the server
  // library refuses such a POST or PUT with 400; answer it here, before the library reads a body.
  server.set_pre_routing_handler([&store](const httplib::Request& req, httplib::Response& res) {
    // A request with neither header, which includes a typical GET, is answered here and skips the
    // routes above. Any other request goes on to normal routing with its body read.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Dispatch(store, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A body over 16 MiB is refused by the library with 413, and the error handler below gives that
  // answer the JSON shape.
  server.set_payload_max_length(kMaxBodyBytes);

  // Failures the server library answers by itself (unparsable requests, oversized bodies)
  // get the same JSON shape as ours.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A body that is already set means the answer was written, so it stands. A bare library
        // error gets a JSON body, so a 413 becomes {"error":"request body too large"}.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        SendError(res, res.status, res.status == 413 ? "request body too large" : "bad request");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Any exception that escapes a handler becomes a 500 in the usual shape; the exception itself is
  // not reported.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { SendError(res, 500, "internal error"); });
}

void InstallRequestLog(httplib::Server& server, std::FILE* out) {
  server.set_logger([out](const httplib::Request& req, const httplib::Response&) {
    std::string_view path(req.target);
    // The query is dropped, so query values never reach the log.
    path = path.substr(0, path.find('?'));
    // The path is written as sent, still percent-encoded, so it holds no control characters
    // unless the client put them there; keep such bytes from reaching the terminal raw.
    std::string line = req.method + " ";
    for (unsigned char c : path) {
      // Bytes below 0x20, DEL and every byte from 0x80 up are escaped as %XX, so a tab becomes
      // "%09".
      if (c < 0x20 || c >= 0x7F) {
        line += fmt::format("%{:02X}", c);
      } else {
        line += static_cast<char>(c);
      }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushing after each line keeps the log current even when `out` is buffered.
    std::fflush(out);
  });
}

}  // namespace tessra::emulator
