/*
 * Runs one HTTP exchange. It sends a hop through the transport and, while the reply is a redirect
 * with a Location, resolves that location against the current URL and sends again. Between hops it
 * carries the current URL, the method and body (which may be rewritten), a header list that may
 * lose Authorization, and the Referer for the next hop. All hops share one time budget measured
 * from the start. The chain ends with a final response or the first error.
 */
#include "cli/internal/client/http_client.h"

#include <strings.h>

#include <fmt/core.h>

#include "shared/quote.h"
#include "shared/url_password.h"

namespace tessra::client {
namespace {

// Only these five codes are followed; 304 and any other status come back as the final response.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// For example, "api.example.com" passes under "example.com", but "badexample.com" fails because
// the byte before the suffix is not a dot.
bool IsDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  // An IPv6 literal has no subdomains.
  if (host.find_first_of(":%") != std::string::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

bool IsAuthorization(const std::string& name) {
  return strcasecmp(name.c_str(), "Authorization") == 0;
}

}  // namespace

Result<HttpResponse> HttpClient::Do(std::string method, const Url& first, Headers headers,
                                    std::optional<std::string> body) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string first_host = first.Hostname();
  Url url = first;
  std::string referer;
  for (int request = 1;; ++request) {
    if (url.Scheme() != "http" && url.Scheme() != "https") {
      return Fail(fmt::format("unsupported protocol scheme {}", shared::Quote(url.Scheme())));
    }
    if (url.Hostname().empty()) return Fail("no host in request URL");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The budget is checked before each hop, and Send gets only what remains, so the whole chain
    // stays within timeout_.
    if (elapsed >= timeout_) {
      return Fail(fmt::format("time-out of {} ms exceeded", timeout_.count()));
    }

    HttpRequest hop{method, url.RequestUrl(), headers, body, ProxyFor(url, env_)};
    if (!referer.empty()) hop.headers.emplace_back("Referer", referer);
    TRY_ASSIGN(HttpResponse response, transport_->Send(hop, timeout_ - elapsed));
    if (!IsRedirect(response.status) || response.location.empty()) return response;
    // The counter starts at 1 for the first request. When the tenth response is still a redirect
    // the exchange fails, so at most nine redirects are followed.
    if (request == kMaxRequestsPerExchange) {
      return Fail(fmt::format("stopped after {} redirects", kMaxRequestsPerExchange));
    }

    auto next = url.Resolve(response.location);
    if (!next) {
      return Wrap(fmt::format("failed to parse Location header {}",
                              shared::Quote(shared::MaskUrlPassword(response.location))),
                  std::move(next).error());
    }
    // The body is dropped even for a GET; HEAD stays HEAD.
    if (response.status == 301 || response.status == 302 || response.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    const bool downgrade = url.Scheme() == "https" && next->Scheme() == "http";
    if (downgrade || !IsDomainOrSubdomain(next->Hostname(), first_host)) {
      std::erase_if(headers, [](const auto& header) { return IsAuthorization(header.first); });
    }
    // The Referer is taken from the URL being left, before url is replaced.
    referer = downgrade ? "" : url.RefererUrl();
    url = std::move(*next);
  }
}

}  // namespace tessra::client
