// One HTTP request and its response on the wire: the platform layer under HttpClient.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/error.h"

namespace tessra::client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A single request, redirects not included.
struct HttpRequest {
  std::string method;
  std::string url;                  // absolute, exactly as it goes on the wire
  Headers headers;                  // sent as given; nothing else but transport basics
  std::optional<std::string> body;  // none: no body at all
  std::string proxy;                // proxy URL, or "" to connect directly
};

struct HttpResponse {
  long status = 0;
  std::string location;  // the Location header, or ""
  std::string body;      // whole and decompressed
};

// Response bodies above this size fail the exchange rather than exhaust memory.
inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and reads the whole response within `timeout`. Fails when no complete
  // response arrives: connection, TLS, time-out, malformed or cut-short response, oversized body.
  virtual Result<HttpResponse> Send(const HttpRequest& request,
                                    std::chrono::milliseconds timeout) = 0;
};

}  // namespace tessra::client
