// The HTTP face of the store: paths under /v1/, bearer credentials, JSON bodies, status codes.
#pragma once

#include <cstdio>

#include <httplib.h>

#include "emulator/store.h"

namespace tessra::emulator {

// Serves every endpoint from `store`, which must outlive the server. Every failure answers
// {"error": "..."}: 400 malformed request, 401 missing, unknown or expired credential,
// 403 refused by role or project, 404 unknown project, secret or path, 405 wrong method,
// 409 project exists.
void InstallRoutes(httplib::Server& server, Store& store);

// One line per request on `out`: the method and the path as sent. Bodies, headers and query
// strings are never written, so no credential or secret value reaches the log.
void InstallRequestLog(httplib::Server& server, std::FILE* out);

}  // namespace tessra::emulator
