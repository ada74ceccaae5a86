// What became of a request, as the service tells it. The service knows no HTTP: the http layer
// alone maps an outcome to a status (server/http/status.h), and hands that mapping to the
// service for the audit log, whose lines record the status the client was answered with.
#pragma once

namespace tessra::server::service {

enum class Outcome {
  kOk,
  kCreated,          // a project was made
  kNoContent,        // done, nothing to answer
  kBadRequest,
  kUnauthorized,     // missing, unknown, revoked or expired credential
  kForbidden,        // refused by role or project, or a quota is full
  kNotFound,
  kConflict,         // the name is taken
  kTooManyRequests,  // the address is locked after repeated failed credentials
  kUnavailable,      // storage or audit log cannot answer; nothing was changed
};

using StatusOf = int (*)(Outcome);

}  // namespace tessra::server::service
