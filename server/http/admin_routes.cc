/*
 * The admin handlers pass one path argument, or a decoded request body, to the matching service
 * call. One helper turns every answer into a reply: a refusal goes to RefusalReply, and a success
 * becomes a 200 with the record encoded as JSON.
 */
#include "server/http/admin_routes.h"

#include <fmt/core.h>

#include "server/wire/admin_json.h"

namespace tessra::server::http::admin {
namespace {

template <typename Record>
Reply AnswerReply(const service::Answer<Record>& answer) {
  // Generic over every record type wire::Encode accepts. RefusalReply, not this code, chooses the
  // status for a refusal.
  if (!answer) return RefusalReply(answer.error());
  return JsonReply(200, wire::Encode(*answer));
}

}  // namespace

Reply ListProjects(service::Api& api, const service::Caller& caller, PathArgs, std::string_view) {
  return AnswerReply(api.ListProjects(caller));
}

Reply DeleteProject(service::Api& api, const service::Caller& caller, PathArgs args,
                    std::string_view) {
  // args[0] is the first argument the route captured from the path; these handlers expect their
  // route to supply it.
  return AnswerReply(api.DeleteProject(caller, args[0]));
}

Reply ListDevices(service::Api& api, const service::Caller& caller, PathArgs args,
                  std::string_view) {
  return AnswerReply(api.ListDevices(caller, args[0]));
}

Reply ListSetupKeys(service::Api& api, const service::Caller& caller, PathArgs args,
                    std::string_view) {
  return AnswerReply(api.ListSetupKeys(caller, args[0]));
}

Reply RevokeDevice(service::Api& api, const service::Caller& caller, PathArgs args,
                   std::string_view) {
  return AnswerReply(api.RevokeDevice(caller, args[0]));
}

Reply RevokeSetupKey(service::Api& api, const service::Caller& caller, PathArgs,
                     std::string_view body) {
  // A body that fails to decode is answered 400 here and never reaches the service.
  auto request = wire::DecodeRevokeKeyRequest(body);
  // The body may hold a setup key: the reason names no part of it.
  if (!request) return ErrorReply(400, fmt::format("request body: {}", request.error().message()));
  return AnswerReply(api.RevokeSetupKey(caller, *request));
}

Reply Status(service::Api& api, const service::Caller& caller, PathArgs, std::string_view) {
  return AnswerReply(api.Status(caller));
}

}  // namespace tessra::server::http::admin
