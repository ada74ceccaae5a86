// The HTTP server of tessra-server: listens, reads requests, routes them to the service and
// writes the answers, within the limits that keep one client from hurting the others.
//
// libmicrohttpd in its thread-pool + epoll mode: each loop thread serves many connections and an
// idle kept-alive connection holds no thread. Nothing that may wait runs on a loop thread:
// operations that write run on a bounded worker pool while their connection is parked, and
// answers that are held back (latency) wait on a timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http/address.h"
#include "server/service/service.h"
#include "shared/error.h"

namespace tessra::server::http {

struct TlsFiles {
  std::string certFile;  // PEM: the certificate, then any intermediates
  std::string keyFile;   // PEM
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // numeric IPv4 or IPv6, without brackets
  uint16_t port = 0;               // 0: any free port
  std::optional<TlsFiles> tls;     // none: plain http
  // Peers whose X-Forwarded-For names the client; not limited in connections per address.
  std::vector<Cidr> trustedProxies;

  unsigned loopThreads = 2;
  unsigned workerThreads = 8;
  size_t maxQueuedJobs = 1024;  // writes waiting for a worker; beyond: 503
  // Reads run on the workers too: for storage that may wait on reads (a database across the
  // network). Otherwise they run on the loop threads, which suits memory and a local file.
  bool readsOnWorkers = false;

  // A request not answered by then gets 503; its late result is dropped.
  std::chrono::milliseconds requestTimeout{10'000};
  // A development aid: every answer held back by this, the first on a connection by twice it.
  std::chrono::milliseconds latency{0};
  std::chrono::seconds firstRequestTimeout{10};  // a new connection's time to send a request
  std::chrono::seconds idleTimeout{60};          // a kept-alive connection's time between them

  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerAddress = 256;
  // What the library gives each connection for its request line, headers and answer headers.
  // It clears all of it for every request, so more than requests need costs time on each.
  size_t connectionMemory = 8 << 10;
  size_t maxBodyBytes = 1 << 20;      // beyond: 413
  size_t maxBufferedBytes = 64 << 20;  // bodies held at once by all connections; beyond: 503

  // One line per request (method and path as sent), or nothing when null.
  std::FILE* requestLog = nullptr;
};

class HttpServer {
 public:
  // Listening when it returns. `api` must outlive the server.
  static Result<std::unique_ptr<HttpServer>> Start(ServerOptions options, service::Api& api);
  ~HttpServer();  // stops, if Stop was not called
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT", "https://[::1]:PORT": the bound port, never 0.
  std::string BaseURL() const;
  uint16_t Port() const;

  // Stops accepting connections, lets the requests under way finish (each within the request
  // timeout), then closes every connection. Requests that arrive meanwhile get 503. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessra::server::http
