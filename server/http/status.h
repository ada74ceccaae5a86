// The one mapping of the service's outcomes to HTTP statuses: the http layer answers with it, and
// the service's audit lines record it (the server hands it over when it opens the service).
#pragma once

#include "server/service/outcome.h"

namespace tessra::server::http {

constexpr int HttpStatus(service::Outcome outcome) {
  using service::Outcome;
  switch (outcome) {
    case Outcome::kOk:
      return 200;
    case Outcome::kCreated:
      return 201;
    case Outcome::kNoContent:
      return 204;
    case Outcome::kBadRequest:
      return 400;
    case Outcome::kUnauthorized:
      return 401;
    case Outcome::kForbidden:
      return 403;
    case Outcome::kNotFound:
      return 404;
    case Outcome::kConflict:
      return 409;
    case Outcome::kTooManyRequests:
      return 429;
    case Outcome::kUnavailable:
      return 503;
  }
  return 500;
}

}  // namespace tessra::server::http
