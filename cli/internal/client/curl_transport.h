// HttpTransport over libcurl, which is opened at run time on first use (never linked).
#pragma once

#include "cli/internal/client/http_transport.h"

namespace tessra::client {

// The process-wide transport. It keeps one libcurl handle, so connections stay open after an
// exchange and later exchanges of the process reuse them. libcurl is loaded by the first Send,
// which fails when it cannot be.
HttpTransport& SharedCurlTransport();

}  // namespace tessra::client
