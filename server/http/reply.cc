#include "server/http/reply.h"

#include <algorithm>
#include <utility>

#include "shared/wire.h"

namespace tessra::server::http {

Reply JsonReply(int status, std::string body) {
  return Reply{.status = status, .body = std::move(body)};
}

Reply ErrorReply(int status, std::string_view message) {
  return JsonReply(status, shared::Encode(shared::ErrorResponse{.Error = std::string(message)}));
}

int StatusOf(service::Refusal::Kind kind) {
  using Kind = service::Refusal::Kind;
  switch (kind) {
    case Kind::kBadRequest:
      return 400;
    case Kind::kUnauthorized:
      return 401;
    case Kind::kForbidden:
      return 403;
    case Kind::kNotFound:
      return 404;
    case Kind::kConflict:
      return 409;
    case Kind::kTooManyRequests:
      return 429;
    case Kind::kUnavailable:
      return 503;
  }
  return 500;
}

Reply RefusalReply(const service::Refusal& refusal) {
  Reply reply = ErrorReply(StatusOf(refusal.kind), refusal.message);
  if (refusal.kind == service::Refusal::Kind::kTooManyRequests) {
    // A client that is told when to come back must be told a moment it can act on.
    reply.retryAfter = std::max(refusal.retryAfter, std::chrono::seconds(1));
  }
  return reply;
}

}  // namespace tessra::server::http
