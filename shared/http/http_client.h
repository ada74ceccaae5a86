// Whole HTTP exchanges, each a chain of requests under one time limit (redirect_chain.h): one at
// a time, or a batch side by side.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "shared/http/http_transport.h"
#include "shared/http/proxy.h"
#include "shared/http/redirect_chain.h"

namespace tessra::shared::http {

// Takes the outcome of exchange `index` of a batch; false when it counts as failed.
using ExchangeDone = std::function<bool(size_t index, Result<HttpResponse> outcome)>;

class HttpClient {
 public:
  HttpClient(HttpTransport* transport, std::chrono::milliseconds timeout, EnvLookup env)
      : transport_(transport), timeout_(timeout), env_(std::move(env)) {}

  // Sends the request, follows redirects and returns the final response.
  Result<HttpResponse> Do(ExchangeRequest request) const;

  // Makes the exchanges side by side, each exactly as Do would, and hands each outcome to
  // `done` as it arrives. Once `done` reports a failure no further exchange is started; those
  // already under way run to their end. Exchanges never started get no call.
  void DoOverlapped(std::vector<ExchangeRequest> exchanges, const ExchangeDone& done) const;

 private:
  HttpTransport* transport_;
  std::chrono::milliseconds timeout_;
  EnvLookup env_;
};

}  // namespace tessra::shared::http
