#include "shared/http/redirect_chain.h"

#include <strings.h>

#include <fmt/core.h>

#include "shared/http/url_password.h"
#include "shared/quote.h"
#include "shared/text.h"

namespace tessra::shared::http {
namespace {

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsAuthorization(const std::string& name) {
  return strcasecmp(name.c_str(), "Authorization") == 0;
}

}  // namespace

RedirectChain::RedirectChain(ExchangeRequest request, std::chrono::milliseconds timeout,
                             const EnvLookup& env)
    : request_(std::move(request)),
      first_host_(request_.url.Hostname()),
      timeout_(timeout),
      env_(&env) {}

std::chrono::milliseconds RedirectChain::TimeLeft() const {
  return timeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_);
}

Result<HttpRequest> RedirectChain::Request() const {
  const Url& url = request_.url;
  if (url.Scheme() != "http" && url.Scheme() != "https") {
    return Fail(fmt::format("unsupported protocol scheme {}", shared::Quote(url.Scheme())));
  }
  if (url.Hostname().empty()) return Fail("no host in request URL");
  if (TimeLeft() <= std::chrono::milliseconds(0)) {
    return Fail(fmt::format("time-out of {} ms exceeded", timeout_.count()));
  }
  HttpRequest hop{request_.method, url.RequestUrl(), request_.headers, request_.body,
                  ProxyFor(url, *env_), request_.max_body, request_.ca_file};
  if (!referer_.empty()) hop.headers.emplace_back("Referer", referer_);
  return hop;
}

Result<std::optional<HttpResponse>> RedirectChain::Follow(HttpResponse response) {
  if (!IsRedirect(response.status) || response.location.empty()) return response;
  if (requests_ == kMaxRequestsPerExchange) {
    return Fail(fmt::format("stopped after {} redirects", kMaxRequestsPerExchange));
  }
  const Url& url = request_.url;
  auto next = url.Resolve(response.location);
  if (!next) {
    return Wrap(fmt::format("failed to parse Location header {}",
                            shared::Quote(MaskUrlPassword(response.location))),
                std::move(next).error());
  }
  if (response.status == 301 || response.status == 302 || response.status == 303) {
    if (request_.method != "GET" && request_.method != "HEAD") request_.method = "GET";
    request_.body.reset();
  }
  const bool downgrade = url.Scheme() == "https" && next->Scheme() == "http";
  if (downgrade || !shared::IsDomainOrSubdomain(next->Hostname(), first_host_)) {
    std::erase_if(request_.headers, [](const auto& header) { return IsAuthorization(header.first); });
  }
  referer_ = downgrade ? "" : url.RefererUrl();
  request_.url = std::move(*next);
  ++requests_;
  return std::nullopt;
}

}  // namespace tessra::shared::http
