// HttpTransport over libcurl, which is opened at run time on first use (never linked).
#pragma once

#include "shared/http/http_transport.h"

namespace tessra::shared::http {

// Most requests of a batch under way at once to one server: streams of one HTTP/2 connection,
// or kept-alive HTTP/1.1 connections with one request each.
inline constexpr size_t kMaxStreamsPerServer = 64;
inline constexpr size_t kMaxConnectionsPerServer = 8;

// The process-wide transport. Its transfers share one pool of connections, which stay open after
// an exchange for later exchanges of the process to reuse. A batch runs on the calling thread
// through libcurl's multi interface. libcurl is loaded on first use; a request fails when it
// cannot be.
HttpTransport& SharedCurlTransport();

}  // namespace tessra::shared::http
