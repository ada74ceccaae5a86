// The one mapping of a refusal's kind to its HTTP status: the http layer answers with it and the
// audit log records it. Inline, so that the http layer needs only the service's headers.
#pragma once

#include "server/service/service.h"

namespace tessra::server::service {

constexpr int HttpStatus(Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::kBadRequest:
      return 400;
    case Refusal::Kind::kUnauthorized:
      return 401;
    case Refusal::Kind::kForbidden:
      return 403;
    case Refusal::Kind::kNotFound:
      return 404;
    case Refusal::Kind::kConflict:
      return 409;
    case Refusal::Kind::kTooManyRequests:
      return 429;
    case Refusal::Kind::kUnavailable:
      return 503;
  }
  return 500;
}

}  // namespace tessra::server::service
