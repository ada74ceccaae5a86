// One exchange hop by hop: which request goes out next, and what an answer makes of the chain.
// The same rules serve an exchange on its own and one of a batch sent side by side.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shared/http/curl_url.h"
#include "shared/http/http_transport.h"
#include "shared/http/proxy.h"

namespace tessra::shared::http {

// Requests in one chain, the first included.
inline constexpr int kMaxRequestsPerExchange = 10;

// An exchange as its caller asks for it.
struct ExchangeRequest {
  std::string method;
  Url url;
  Headers headers;
  std::optional<std::string> body;
  size_t max_body = kMaxResponseBody;  // of each response of the chain
  std::string ca_file;                 // as HttpRequest's, for every request of the chain
};

// Redirects are followed: 301, 302 and 303 become a GET without body (other headers kept); 307
// and 308 repeat method and body; a redirect without Location, or any other status, is the final
// response. "Authorization" is dropped for the rest of the chain once a location leaves the first
// host and its subdomains, or goes from https to http. Each follow-up names the previous URL as
// "Referer", except from https to http. The whole chain has one time limit, counted from the
// chain's construction.
class RedirectChain {
 public:
  RedirectChain(ExchangeRequest request, std::chrono::milliseconds timeout, const EnvLookup& env);

  // The request to send now; fails when none may go out (scheme, missing host, time spent).
  Result<HttpRequest> Request() const;
  // What is left of the time limit.
  std::chrono::milliseconds TimeLeft() const;
  // The answer to Request(): the final response, or none when the chain moved on to a follow-up.
  Result<std::optional<HttpResponse>> Follow(HttpResponse response);

 private:
  ExchangeRequest request_;
  std::string first_host_;
  std::string referer_;
  int requests_ = 1;  // of the chain so far, the current one included
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds timeout_;
  const EnvLookup* env_;
};

}  // namespace tessra::shared::http
