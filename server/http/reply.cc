#include "server/http/reply.h"

#include <algorithm>
#include <utility>

#include "server/http/status.h"
#include "shared/wire.h"

namespace tessra::server::http {

Reply JsonReply(int status, std::string body) {
  return Reply{.status = status, .body = std::move(body)};
}

Reply ErrorReply(int status, std::string_view message) {
  return JsonReply(status, shared::Encode(shared::ErrorResponse{.Error = std::string(message)}));
}

Reply RefusalReply(const service::Refusal& refusal) {
  Reply reply = ErrorReply(HttpStatus(refusal.kind), refusal.message);
  if (refusal.kind == service::Refusal::Kind::kTooManyRequests) {
    // A client that is told when to come back must be told a moment it can act on.
    reply.retryAfter = std::max(refusal.retryAfter, std::chrono::seconds(1));
  }
  return reply;
}

}  // namespace tessra::server::http
