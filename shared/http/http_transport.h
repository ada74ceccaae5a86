// One HTTP request and its response on the wire: the platform layer under HttpClient.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/error.h"

namespace tessra::shared::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Response bodies above this size fail the exchange rather than exhaust memory.
inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

// A single request, redirects not included.
struct HttpRequest {
  std::string method;
  std::string url;                  // absolute, exactly as it goes on the wire
  Headers headers;                  // sent as given; nothing else but transport basics
  std::optional<std::string> body;  // none: no body at all
  std::string proxy;                // proxy URL, or "" to connect directly
  size_t max_body = kMaxResponseBody;  // a longer response body fails the request
  std::string ca_file;  // https trusts the roots in this PEM file alone; "" for the system's
};

struct HttpResponse {
  long status = 0;
  std::string location;  // the Location header, or ""
  std::string body;      // whole and decompressed
};

// A request of a batch, as the batch hands it to the transport.
struct QueuedRequest {
  size_t id;
  HttpRequest request;
  std::chrono::milliseconds timeout;
};

// Whether the transport has room to start `request` now.
using HasRoom = std::function<bool(const HttpRequest&)>;

// The requests of a batch that a transport sends side by side (HttpTransport::SendOverlapped).
class RequestQueue {
 public:
  virtual ~RequestQueue() = default;
  // The next request to start when `has_room` allows it; none when none is ready or there is no
  // room for it (the same request is offered again later). Its time limit runs from this call.
  virtual std::optional<QueuedRequest> Next(const HasRoom& has_room) = 0;
  // The answer to request `id`; it may make more requests ready.
  virtual void Answer(size_t id, Result<HttpResponse> response) = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and reads the whole response within `timeout`. Fails when no complete
  // response arrives: connection, TLS, time-out, malformed or cut-short response, oversized body.
  virtual Result<HttpResponse> Send(const HttpRequest& request,
                                    std::chrono::milliseconds timeout) = 0;
  // Sends the queue's requests, each exactly as Send would, until none is ready and none is
  // under way. A transport that cannot overlap them sends them one after another, as here.
  virtual void SendOverlapped(RequestQueue& queue) {
    while (auto next = queue.Next([](const HttpRequest&) { return true; })) {
      queue.Answer(next->id, Send(next->request, next->timeout));
    }
  }
};

}  // namespace tessra::shared::http
