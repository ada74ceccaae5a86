#include "server/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <microhttpd.h>

#include "server/http/connection_limits.h"
#include "server/http/exchange.h"
#include "server/http/listener.h"
#include "server/http/metrics.h"
#include "server/http/path_segments.h"
#include "server/http/request_log.h"
#include "server/http/routes.h"
#include "server/http/worker_pool.h"
#include "shared/file_io.h"

namespace tessra::server::http {
namespace {

// TLS 1.2 and 1.3 only, with AEAD ciphers and forward-secret key exchange.
constexpr const char* kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA";

// What the server knows of one connection, from its accept to its close.
struct ConnectionState {
  std::string peer;  // numeric address of the socket's other end
  unsigned answers = 0;
  bool requested = false;  // a request has begun on it
  bool counted = false;    // it holds one of its address's places
};

using ExchangeBox = std::shared_ptr<Exchange>;

// The action of a request that the library refused itself.
constexpr std::string_view kMalformed = "malformed";

ConnectionState* StateOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

// The credential after "Bearer " (scheme in any letter case), or empty.
std::string_view BearerOf(MHD_Connection* connection) {
  const char* header =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || strncasecmp(header, kScheme.data(), kScheme.size()) != 0) return {};
  return std::string_view(header).substr(kScheme.size());
}

// Every X-Forwarded-For header of the request, joined by ",".
std::string ForwardedFor(MHD_Connection* connection) {
  std::string joined;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        if (strcasecmp(key, "X-Forwarded-For") == 0) {
          auto* out = static_cast<std::string*>(cls);
          if (!out->empty()) out->push_back(',');
          out->append(value);
        }
        return MHD_YES;
      },
      &joined);
  return joined;
}

std::optional<size_t> ContentLength(MHD_Connection* connection) {
  const char* header =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  // The library has already refused a malformed Content-Length.
  if (!header) return std::nullopt;
  return std::strtoull(header, nullptr, 10);
}

// The library (0.9.75, epoll) takes a read shorter than its buffer for all the socket holds and
// waits for the next readiness edge. When the client's end came in with the last bytes of a
// half-sent body, that edge never comes: the connection would stay half closed, holding its
// place and its body, until the idle timeout. A peek shows the end (nothing left, 0); shutting
// the reading side then wakes the loop, whose next read meets the end and closes the request by
// the library's own rules.
void WakeIfClientLeft(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  char byte;
  if (recv(info->connect_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    shutdown(info->connect_fd, SHUT_RD);
  }
}

// Whether a plain connection's client has ended its side with fewer bytes sent than its body
// announced: the request can never be complete, and reading through what it left in the socket
// would only hold its body longer. (Over TLS the bytes still in the socket are not the body's.)
bool LeftWithHalfABody(MHD_Connection* connection, const Exchange& exchange) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info || !exchange.length) return false;
  tcp_info tcp{};
  socklen_t size = sizeof tcp;
  int unread = 0;
  if (getsockopt(info->connect_fd, IPPROTO_TCP, TCP_INFO, &tcp, &size) != 0 ||
      tcp.tcpi_state != TCP_CLOSE_WAIT || ioctl(info->connect_fd, FIONREAD, &unread) != 0) {
    return false;
  }
  return exchange.received + static_cast<size_t>(unread) < *exchange.length;
}

MHD_Result QueueReply(MHD_Connection* connection, const Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  if (!reply.body.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType);
  }
  if (!reply.allow.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, reply.allow.c_str());
  }
  if (reply.retryAfter.count() > 0) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                            std::to_string(reply.retryAfter.count()).c_str());
  }
  if (reply.closeConnection) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

struct HttpServer::Impl {
  Impl(ServerOptions opts, service::Api& service)
      : options(std::move(opts)),
        api(service),
        limits(options.maxConnectionsPerAddress, options.trustedProxies),
        budget(options.maxBufferedBytes),
        workers(options.workerThreads, options.maxQueuedJobs) {}

  ServerOptions options;
  service::Api& api;
  Listener listener;
  std::string certPem;
  std::string keyPem;
  ConnectionLimits limits;
  BodyBudget budget;
  std::atomic<int> inFlight{0};
  std::atomic<bool> stopping{false};
  WorkerPool workers;
  TimerQueue timers;
  Metrics metrics;
  MHD_Daemon* daemon = nullptr;
  std::mutex stopMutex;

  // Reads that wait for a worker to answer them together (a route with handleMany); at most
  // kReadDrainers workers take them at a time, each up to kReadBatch in one call.
  static constexpr int kReadDrainers = 2;
  static constexpr size_t kReadBatch = 64;
  std::mutex readsMutex;
  std::vector<ExchangeBox> pendingReads;  // guarded by readsMutex
  int readDrainers = 0;                   // guarded by readsMutex

  MHD_Result Begin(MHD_Connection* connection, const char* url, const char* method,
                   void** context);
  MHD_Result ReadBody(MHD_Connection* connection, Exchange& exchange, const char* data,
                      size_t size);
  MHD_Result Finish(MHD_Connection* connection, const ExchangeBox& exchange);
  MHD_Result Deliver(MHD_Connection* connection, const ExchangeBox& exchange, Reply reply);
  // Sends the answer now, and counts it.
  MHD_Result Send(MHD_Connection* connection, Exchange& exchange, const Reply& reply);
  Reply MetricsReply();
  // An answer the http layer gives by itself, audited as a refusal.
  Reply Refused(Exchange& exchange, Reply reply);
  // The request on `connection` ended; `exchange` is null when it never reached the access
  // handler. Audits it when the library answered it itself.
  void Completed(MHD_Connection* connection, const Exchange* exchange);
  void HandOver(const ExchangeBox& exchange);
  // Queues a read for the drainers, starting one when fewer than kReadDrainers run.
  void QueueRead(const ExchangeBox& exchange);
  // Answers queued reads in batches until none is left.
  void DrainReads();
  void Stop();
};

MHD_Result HttpServer::Impl::Begin(MHD_Connection* connection, const char* url,
                                   const char* method, void** context) {
  inFlight.fetch_add(1);
  auto exchange = std::make_shared<Exchange>(connection, budget);
  exchange->begun = std::chrono::steady_clock::now();
  *context = new ExchangeBox(exchange);
  ConnectionState* state = StateOf(connection);
  if (state && !state->requested) {
    state->requested = true;
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(options.idleTimeout.count()));
  }
  if (options.requestLog) {
    std::string line = RequestLogLine(method, url);
    std::fwrite(line.data(), 1, line.size(), options.requestLog);
    std::fflush(options.requestLog);
  }
  exchange->length = ContentLength(connection);
  exchange->chunked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                  MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
  exchange->bearer = BearerOf(connection);
  std::string peer = state ? state->peer : std::string();
  exchange->address = InAnyRange(peer, options.trustedProxies)
                          ? CallerAddress(peer, ForwardedFor(connection), options.trustedProxies)
                          : peer;

  if (stopping.load()) {
    exchange->early = ErrorReply(503, "the server is stopping");
    exchange->early->closeConnection = true;
    return MHD_YES;
  }
  std::optional<Reply> refusal;
  auto segments = DecodePathSegments(url);
  if (!segments) {
    refusal = ErrorReply(400, "malformed percent-encoding in path");
  } else {
    RouteMatch match = MatchRoute(method, *segments);
    if (match.route) {
      exchange->route = match.route;
      exchange->args = std::move(match.args);
    } else {
      refusal = NoRouteReply(match);
    }
  }

  // Refused before any byte of the body is read; the connection then ends, as the body that
  // follows the headers is never read.
  if (exchange->length && *exchange->length > options.maxBodyBytes) {
    Reply reply = Refused(*exchange, ErrorReply(413, "request body too large"));
    reply.closeConnection = true;
    return Send(connection, *exchange, reply);
  }
  if (refusal) {
    exchange->early = Refused(*exchange, std::move(*refusal));
    return MHD_YES;
  }
  // A credential that cannot be good is refused before its body costs anything; the service
  // has audited and counted the refusal.
  if (exchange->route->readsBody) {
    service::Caller caller{exchange->bearer, exchange->address};
    if (auto screened = api.ScreenBearer(caller, exchange->route->name); !screened) {
      exchange->audited = true;
      exchange->early = RefusalReply(screened.error());
      return MHD_YES;
    }
  }
  return MHD_YES;
}

MHD_Result HttpServer::Impl::ReadBody(MHD_Connection*, Exchange& exchange, const char* data,
                                      size_t size) {
  exchange.received += size;
  // Bodies of refused requests and of routes that take none are read and dropped: the library
  // queues an answer only before the body or after its end. One that goes on for more than the
  // limit once its answer is decided is not worth reading and ends the connection unanswered.
  if (exchange.early || !exchange.route || !exchange.route->readsBody) {
    exchange.dropped += size;
    return exchange.dropped > options.maxBodyBytes ? MHD_NO : MHD_YES;
  }
  // Room is taken as the bytes arrive: a body announced and never sent costs nothing.
  size_t total = exchange.body.size() + size;
  if (total > options.maxBodyBytes || !exchange.ReserveUpTo(total)) {
    Reply reply = total > options.maxBodyBytes
                      ? ErrorReply(413, "request body too large")
                      : ErrorReply(503, "the server is busy; try again");
    reply.closeConnection = true;
    exchange.early = Refused(exchange, std::move(reply));
    exchange.DropBody();
    exchange.dropped = size;
    return MHD_YES;
  }
  exchange.body.append(data, size);
  return MHD_YES;
}

MHD_Result HttpServer::Impl::Finish(MHD_Connection* connection, const ExchangeBox& exchange) {
  if (exchange->held) {
    Reply reply = std::move(*exchange->held);
    exchange->held.reset();
    return Send(connection, *exchange, reply);
  }
  if (auto reply = exchange->TakeReply()) return Deliver(connection, exchange, std::move(*reply));
  if (exchange->early) return Deliver(connection, exchange, *std::exchange(exchange->early, {}));
  const Route& route = *exchange->route;
  if (!route.handle) return Deliver(connection, exchange, MetricsReply());
  bool waits = route.storage == StorageUse::kWrite ||
               (route.storage == StorageUse::kRead && options.readsOnWorkers);
  if (!waits) {
    service::Caller caller{exchange->bearer, exchange->address};
    return Deliver(connection, exchange,
                   route.handle(api, caller, exchange->args, exchange->body));
  }
  if (!exchange->Suspend(stopping)) {
    Reply reply = ErrorReply(503, "the server is stopping");
    reply.closeConnection = true;
    return Deliver(connection, exchange, std::move(reply));
  }
  HandOver(exchange);
  return MHD_YES;
}

void HttpServer::Impl::HandOver(const ExchangeBox& exchange) {
  std::weak_ptr<Exchange> weak = exchange;
  exchange->deadline = timers.Schedule(options.requestTimeout, [weak] {
    if (auto late = weak.lock()) late->Answer(ErrorReply(503, "the request took too long"));
  });
  if (exchange->route->handleMany && options.readsOnWorkers) {
    QueueRead(exchange);
    return;
  }
  bool queued = workers.Submit([this, exchange] {
    // A request that timed out while it waited, or whose client left, is not run at all.
    if (exchange->Settled()) return;
    service::Caller caller{exchange->bearer, exchange->address};
    exchange->Answer(exchange->route->handle(api, caller, exchange->args, exchange->body));
  });
  if (!queued) exchange->Answer(ErrorReply(503, "the server is busy; try again"));
}

// Each wakeup of a worker, of the database and of a loop thread then carries many requests,
// which is what a database across a socket costs most: the round trips themselves are cheap.
void HttpServer::Impl::QueueRead(const ExchangeBox& exchange) {
  {
    std::lock_guard lock(readsMutex);
    pendingReads.push_back(exchange);
    if (readDrainers >= kReadDrainers) return;
    ++readDrainers;
  }
  if (workers.Submit([this] { DrainReads(); })) return;
  std::vector<ExchangeBox> refused;
  {
    std::lock_guard lock(readsMutex);
    --readDrainers;
    if (readDrainers == 0) refused.swap(pendingReads);
  }
  for (const ExchangeBox& waiting : refused) {
    waiting->Answer(ErrorReply(503, "the server is busy; try again"));
  }
}

void HttpServer::Impl::DrainReads() {
  for (;;) {
    std::vector<ExchangeBox> batch;
    {
      std::lock_guard lock(readsMutex);
      if (pendingReads.empty()) {
        --readDrainers;
        return;
      }
      const size_t taken = std::min(pendingReads.size(), kReadBatch);
      batch.assign(std::make_move_iterator(pendingReads.begin()),
                   std::make_move_iterator(pendingReads.begin() + taken));
      pendingReads.erase(pendingReads.begin(), pendingReads.begin() + taken);
    }
    // A request that timed out while it waited, or whose client left, is not run at all. The
    // rest share a route only when it is the same one: batches are made per route.
    std::erase_if(batch, [](const ExchangeBox& waiting) { return waiting->Settled(); });
    while (!batch.empty()) {
      const Route* route = batch.front()->route;
      auto same = std::stable_partition(batch.begin(), batch.end(), [route](const ExchangeBox& e) {
        return e->route == route;
      });
      std::vector<BatchedRequest> requests;
      for (auto it = batch.begin(); it != same; ++it) {
        requests.push_back({service::Caller{(*it)->bearer, (*it)->address}, (*it)->args});
      }
      std::vector<Reply> replies = route->handleMany(api, requests);
      for (size_t i = 0; i < replies.size(); ++i) batch[i]->Answer(std::move(replies[i]));
      batch.erase(batch.begin(), same);
    }
  }
}

MHD_Result HttpServer::Impl::Deliver(MHD_Connection* connection, const ExchangeBox& exchange,
                                     Reply reply) {
  if (exchange->deadline != 0) timers.Cancel(std::exchange(exchange->deadline, 0));
  ConnectionState* state = StateOf(connection);
  bool first = state && state->answers++ == 0;
  if (options.latency.count() > 0 && !exchange->delayed) {
    exchange->delayed = true;
    if (exchange->Suspend(stopping)) {
      exchange->held = std::move(reply);
      std::weak_ptr<Exchange> weak = exchange;
      // The first answer on a connection also pays for the round trip of its connect.
      timers.Schedule(first ? 2 * options.latency : options.latency, [weak] {
        if (auto held = weak.lock()) held->Release();
      });
      return MHD_YES;
    }
  }
  return Send(connection, *exchange, reply);
}

MHD_Result HttpServer::Impl::Send(MHD_Connection* connection, Exchange& exchange,
                                  const Reply& reply) {
  exchange.audited = true;
  metrics.Answered(exchange.route, reply.status, std::chrono::steady_clock::now() - exchange.begun);
  return QueueReply(connection, reply);
}

// Open to anyone who can reach the server, like /healthz: it names no project, secret or device
// (routes and statuses only), and a scraper holding the admin token would be a worse exposure
// than the counts themselves. Whoever must hide them does so at the proxy in front.
Reply HttpServer::Impl::MetricsReply() {
  return Reply{.status = 200,
               .body = metrics.Render(api.Counts()),
               .contentType = Metrics::kContentType};
}

Reply HttpServer::Impl::Refused(Exchange& exchange, Reply reply) {
  service::Caller caller{exchange.bearer, exchange.address};
  api.RecordRefusal(caller, exchange.route ? exchange.route->name : kUnknownRoute, reply.status);
  exchange.audited = true;
  return reply;
}

// The library answers some requests itself, with a status of its choosing and a body of its own
// (a malformed head or chunk, headers larger than the connection's memory, an unreadable
// Content-Length); its answer is still queued when it reports the request's end. The caller is
// the address the access handler determined, or before it the connection's peer: the headers of
// a head it refused may lie in memory it has reused for its answer.
void HttpServer::Impl::Completed(MHD_Connection* connection, const Exchange* exchange) {
  if (exchange && exchange->audited) return;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
  // No answer: the client left, or went quiet past its timeout, before its request was whole.
  if (!info || info->http_status < 400) return;
  std::string peer;
  if (!exchange) {
    if (const ConnectionState* state = StateOf(connection)) peer = state->peer;
  }
  service::Caller caller{{}, exchange ? std::string_view(exchange->address) : peer};
  api.RecordRefusal(caller, kMalformed, static_cast<int>(info->http_status));
}

void HttpServer::Impl::Stop() {
  std::lock_guard lock(stopMutex);
  if (!daemon) return;
  stopping.store(true);
  // No new connections; the listening socket comes back to its owner.
  if (MHD_quiesce_daemon(daemon) == MHD_INVALID_SOCKET) (void)listener.fd.release();
  // Every request under way is answered within the request timeout (a worker's late result
  // is dropped) plus any hold-back.
  auto deadline = std::chrono::steady_clock::now() + options.requestTimeout +
                  3 * options.latency + std::chrono::seconds(1);
  while (inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  MHD_stop_daemon(daemon);
  daemon = nullptr;
  workers.Shutdown();
  timers.Shutdown();
  listener.fd.reset();
}

namespace {

using Impl = HttpServer::Impl;

MHD_Result AcceptPolicy(void* cls, const sockaddr* address, socklen_t) {
  auto* impl = static_cast<Impl*>(cls);
  if (impl->stopping.load()) return MHD_NO;
  return impl->limits.Admits(NumericAddress(address)) ? MHD_YES : MHD_NO;
}

void NotifyConnection(void* cls, MHD_Connection* connection, void** context,
                      MHD_ConnectionNotificationCode event) {
  auto* impl = static_cast<Impl*>(cls);
  if (event == MHD_CONNECTION_NOTIFY_STARTED) {
    impl->metrics.ConnectionOpened();
    auto* state = new ConnectionState;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      state->peer = NumericAddress(info->client_addr);
    }
    // The library sets TCP_NODELAY on every connection it accepts (0.9.75), so an answer on a
    // kept-alive connection does not wait for the client's delayed ACK of the one before.
    // Until its first request a connection has the shorter time.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(impl->options.firstRequestTimeout.count()));
    // The accept policy looked at the count without taking a place, so connections accepted
    // side by side on several loop threads may pass it together; here the place is taken, and
    // one too many is shut down (the library then closes it as a connection the client ended).
    state->counted = impl->limits.Opened(state->peer);
    if (!state->counted) {
      if (const MHD_ConnectionInfo* info =
              MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        shutdown(info->connect_fd, SHUT_RDWR);
      }
    }
    *context = state;
    return;
  }
  impl->metrics.ConnectionClosed();
  auto* state = static_cast<ConnectionState*>(*context);
  if (!state) return;
  if (state->counted) impl->limits.Closed(state->peer);
  delete state;
  *context = nullptr;
}

MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload_data, size_t* upload_data_size,
                  void** context) {
  auto* impl = static_cast<Impl*>(cls);
  if (!*context) {
    MHD_Result begun = impl->Begin(connection, url, method, context);
    if (begun == MHD_YES && (*static_cast<ExchangeBox*>(*context))->AwaitsBody()) {
      WakeIfClientLeft(connection);
    }
    return begun;
  }
  const ExchangeBox& box = *static_cast<ExchangeBox*>(*context);
  if (*upload_data_size == 0) return impl->Finish(connection, box);
  Exchange& exchange = *box;
  size_t size = std::exchange(*upload_data_size, 0);
  if (impl->ReadBody(connection, exchange, upload_data, size) == MHD_NO) return MHD_NO;
  if (!exchange.AwaitsBody()) return MHD_YES;
  // Each call with a part of a body of known length hands over all of it that the library
  // holds, so what the exchange has not received is still in the socket or never comes.
  if (!impl->options.tls && LeftWithHalfABody(connection, exchange)) return MHD_NO;
  WakeIfClientLeft(connection);
  return MHD_YES;
}

// Called once a request line is read, before its headers: the library then reports the
// request's end to RequestCompleted even when it refuses the headers itself, before the access
// handler saw the request. (A refused request line is reported nowhere.)
void* RequestLineRead(void*, const char*, MHD_Connection*) { return nullptr; }

void RequestCompleted(void* cls, MHD_Connection* connection, void** context,
                      MHD_RequestTerminationCode) {
  auto* impl = static_cast<Impl*>(cls);
  auto* box = static_cast<ExchangeBox*>(*context);
  impl->Completed(connection, box ? box->get() : nullptr);
  if (!box) return;
  (*box)->Complete();
  delete box;
  *context = nullptr;
  impl->inFlight.fetch_sub(1);
}

// Paths are decoded by the routing, segment by segment; the library's own decoding would turn
// "a%2Fb" into two segments and end a path at "%00".
size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

MHD_OptionItem Option(MHD_OPTION option, intptr_t value, void* pointer = nullptr) {
  return MHD_OptionItem{option, value, pointer};
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(ServerOptions options,
                                                       service::Api& api) {
  auto impl = std::make_unique<Impl>(std::move(options), api);
  const ServerOptions& o = impl->options;
  if (o.tls) {
    TRY_ASSIGN(impl->certPem, shared::ReadFile(o.tls->certFile, 1));
    TRY_ASSIGN(impl->keyPem, shared::ReadFile(o.tls->keyFile, 1));
  }
  TRY_ASSIGN(impl->listener, Listen(o.host, o.port));

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (impl->listener.ipv6) flags |= MHD_USE_IPv6;
  if (o.tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> items = {
      Option(MHD_OPTION_LISTEN_SOCKET, impl->listener.fd.get()),
      Option(MHD_OPTION_THREAD_POOL_SIZE, o.loopThreads),
      Option(MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(o.idleTimeout.count())),
      Option(MHD_OPTION_CONNECTION_LIMIT, o.maxConnections),
      Option(MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&RequestLineRead), nullptr),
      Option(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&RequestCompleted),
             impl.get()),
      Option(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&NotifyConnection),
             impl.get()),
      Option(MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&KeepEscapes), nullptr),
      Option(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(o.connectionMemory)),
  };
  if (o.tls) {
    items.push_back(Option(MHD_OPTION_HTTPS_MEM_CERT, 0, impl->certPem.data()));
    items.push_back(Option(MHD_OPTION_HTTPS_MEM_KEY, 0, impl->keyPem.data()));
    items.push_back(Option(MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)));
  }
  items.push_back(Option(MHD_OPTION_END, 0));

  impl->daemon = MHD_start_daemon(flags, 0, &AcceptPolicy, impl.get(), &Access, impl.get(),
                                  MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!impl->daemon) {
    return Fail(o.tls ? "cannot start the HTTP server (is the TLS certificate or key invalid?)"
                      : "cannot start the HTTP server");
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() { impl_->Stop(); }

uint16_t HttpServer::Port() const { return impl_->listener.port; }

std::string HttpServer::BaseURL() const {
  const ServerOptions& o = impl_->options;
  std::string host = impl_->listener.ipv6 ? fmt::format("[{}]", o.host) : o.host;
  return fmt::format("{}://{}:{}", o.tls ? "https" : "http", host, Port());
}

}  // namespace tessra::server::http
