// A whole HTTP exchange: the request, the redirects that follow it and the final response, all
// within one time limit.
#pragma once

#include <chrono>

#include "cli/internal/client/http_transport.h"
#include "cli/internal/client/proxy.h"
#include "cli/internal/client/curl_url.h"

namespace tessra::client {

// Requests in one chain, the first included.
inline constexpr int kMaxRequestsPerExchange = 10;

class HttpClient {
 public:
  HttpClient(HttpTransport* transport, std::chrono::milliseconds timeout, EnvLookup env)
      : transport_(transport), timeout_(timeout), env_(std::move(env)) {}

  // Sends `method` to `url` and follows redirects: 301, 302 and 303 become a GET without body
  // (other headers kept); 307 and 308 repeat method and body; a redirect without Location, or
  // any other status, is the final response. "Authorization" is dropped for the rest of the chain
  // once a location leaves the first host and its subdomains, or goes from https to http.
  // Each follow-up names the previous URL as "Referer", except from https to http.
  Result<HttpResponse> Do(std::string method, const Url& url, Headers headers,
                          std::optional<std::string> body) const;

 private:
  HttpTransport* transport_;
  std::chrono::milliseconds timeout_;
  EnvLookup env_;
};

}  // namespace tessra::client
