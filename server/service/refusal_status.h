// The one mapping of a refusal's kind to its HTTP status: the http layer answers with it and the
// audit log records it.
#pragma once

#include "server/service/service.h"

namespace tessra::server::service {

int HttpStatus(Refusal::Kind kind);

}  // namespace tessra::server::service
