// serve and dev: the same http and service layers over the SQLite storage of a data folder, a
// PostgreSQL database shared by several nodes, or memory for development.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "server/cmd/credentials.h"
#include "server/cmd/durations.h"
#include "server/cmd/handlers.h"
#include "server/cmd/listen_address.h"
#include "server/cmd/process_hygiene.h"
#include "server/cmd/stop_signals.h"
#include "server/cmd/storage_target.h"
#include "server/http/server.h"
#include "server/http/status.h"
#include "server/service/audit_log.h"
#include "server/service/idle_devices.h"
#include "server/service/root_key_file.h"
#include "server/service/secrets_service.h"
#include "server/service/service_when_ready.h"
#include "server/storage/memory/memory_storage.h"
#include "server/storage/sqlite/data_dir.h"
#include "shared/quote.h"

namespace tessra::server::cmd {
namespace {

using namespace std::chrono_literals;

// What the command line says about listening, shared by serve and dev.
Result<http::ServerOptions> ListenOptions(const ParsedFlags& flags, std::string_view fallback) {
  http::ServerOptions options;
  TRY_ASSIGN(const ListenAddress listen, ParseListenAddress(flags.Get("listen", fallback)));
  options.host = listen.host;
  options.port = static_cast<uint16_t>(listen.port);
  const std::string cert = flags.Get("tls-cert");
  const std::string key = flags.Get("tls-key");
  // The two differ exactly when one file is given without the other; giving neither means plain
  // http.
  if (cert.empty() != key.empty()) return Fail("--tls-cert and --tls-key go together");
  if (!cert.empty()) options.tls = http::TlsFiles{cert, key};
  // Plain http is refused on a non-loopback host unless --allow-remote is given. With TLS, any
  // host passes.
  if (!options.tls && !flags.Switch("allow-remote") && !http::IsLoopback(options.host)) {
    return Fail(fmt::format(
        "refusing to listen on {} without TLS: it is not a loopback address (give --tls-cert "
        "and --tls-key, or --allow-remote for plain http behind a proxy on a private network)",
        options.host));
  }
  // --trusted-proxy may repeat. Each value is parsed as a CIDR range, and the first bad one fails
  // the command with its text quoted.
  for (const std::string& text : flags.All("trusted-proxy")) {
    auto range = http::ParseCidr(text);
    if (!range) return Wrap(fmt::format("--trusted-proxy {}", shared::Quote(text)), range.error());
    options.trustedProxies.push_back(*range);
  }
  return options;
}

// The value of a flag that counts something, at least 1.
template <typename Number>
Result<Number> PositiveNumber(const ParsedFlags& flags, std::string_view flag) {
  const std::string text = flags.Get(flag);
  Number number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Each test rejects one kind of text: "" is empty; "5x" stops from_chars at x, so end falls
  // short; "-3" and "0" parse but are below 1; and a value too large for Number sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number < 1) {
    return Fail(fmt::format("--{} wants a positive number; got {}", flag, shared::Quote(text)));
  }
  return number;
}

Result<service::ServiceOptions> ServiceOptionsFrom(const ParsedFlags& flags) {
  // Each option keeps its ServiceOptions default unless its flag is present.
  service::ServiceOptions options;
  options.version = TESSRA_VERSION;
  options.statusOf = http::HttpStatus;
  if (flags.Has("token-ttl")) {
    TRY_ASSIGN(auto ttl, ParseDuration("token-ttl", flags.Get("token-ttl"), 1s, 1s, 24h * 366));
    // duration_cast to seconds truncates, so any part under a second is dropped.
    options.accessTokenLifetime = std::chrono::duration_cast<std::chrono::seconds>(ttl);
  }
  if (flags.Has("failure-limit")) {
    // The failure limit is an int and the per-project caps are 64-bit. PositiveNumber refuses text
    // too large for either.
    TRY_ASSIGN(options.maxFailures, PositiveNumber<int>(flags, "failure-limit"));
  }
  if (flags.Has("max-devices")) {
    TRY_ASSIGN(options.maxDevicesPerProject, PositiveNumber<std::int64_t>(flags, "max-devices"));
  }
  if (flags.Has("max-secrets")) {
    TRY_ASSIGN(options.maxSecretsPerProject, PositiveNumber<std::int64_t>(flags, "max-secrets"));
  }
  if (flags.Has("device-idle-expiry")) {
    TRY_ASSIGN(auto expiry, ParseDuration("device-idle-expiry", flags.Get("device-idle-expiry"),
                                          24h, 1s, 24h * 3660));
    options.deviceIdleExpiry = std::chrono::duration_cast<std::chrono::seconds>(expiry);
  }
  if (flags.Has("failure-window")) {
    TRY_ASSIGN(auto window,
               ParseDuration("failure-window", flags.Get("failure-window"), 1s, 1s, 24h));
    options.failureWindow = std::chrono::duration_cast<std::chrono::seconds>(window);
  }
  return options;
}

// Serves until SIGINT or SIGTERM, then lets the requests under way finish.
// `storage` says where the data is, for the log line at start; never a credential.
CommandResult ServeUntilStopped(http::ServerOptions options, service::Api& api,
                                service::AuditLog* audit, std::string_view storage) {
  auto server = http::HttpServer::Start(std::move(options), api);
  if (!server) return RunFailure(Error::Wrap("cannot listen", std::move(server).error()));
  // Scripts read this first line to learn the port.
  fmt::print("listening on {}\n", (*server)->BaseURL());
  // stdout is fully buffered when piped. Without the flush, a script waiting for this line would
  // see nothing until the buffer filled or the process ended.
  std::fflush(stdout);
  // One line for the journal at start and one at stop; nothing per request.
  fmt::print(stderr, "tessra-server {}: serving {} from {}\n", TESSRA_VERSION,
             (*server)->BaseURL(), storage);
  // Blocks this thread until SIGINT or SIGTERM. Each SIGHUP meanwhile reopens the audit log, and a
  // failed reopen is only reported, so serving goes on. With no audit log, as in dev, SIGHUP does
  // nothing.
  WaitForStop([audit] {
    if (!audit) return;
    if (auto reopened = audit->Reopen(); !reopened) {
      fmt::print(stderr, "tessra-server: reopening the audit log: {}\n",
                 reopened.error().message());
    }
  });
  fmt::print(stderr, "tessra-server: stopping after the requests under way\n");
  (*server)->Stop();
  fmt::print(stderr, "tessra-server: stopped\n");
  return 0;
}

void LogError(const Error& error) {
  // Passed as onError to the service and to the idle-device sweeper, so their failures become a
  // prefixed line on standard error.
  fmt::print(stderr, "tessra-server: {}\n", error.message());
}

// The service on the opened storage: its key record made or checked now, before listening, so
// that a wrong root key never serves. A database that does not answer yet is not a reason to
// stay down: the service then opens on the first request that finds it up.
Result<std::unique_ptr<service::Api>> OpenApi(const OpenedStorage& storage,
                                              service::SecretKey rootKey,
                                              service::AuditLog& audit,
                                              service::ServiceOptions options) {
  auto reachable = storage.storage->Ping();
  // Ping is tried once here. If it answers, OpenService checks the key record now, and a failure
  // there ends the command.
  if (reachable) {
    return service::OpenService(*storage.storage, std::move(rootKey), audit, std::move(options));
  }
  fmt::print(stderr, "tessra-server: answering 503 until the storage answers: {}\n",
             reachable.error().message());
  // ServiceWhenReady is given the same storage, key, audit log and options that OpenService would
  // have received.
  return std::make_unique<service::ServiceWhenReady>(*storage.storage, std::move(rootKey), audit,
                                                      std::move(options));
}

}  // namespace

CommandResult RunServe(const ParsedFlags& flags, const Environment& environment) {
  // All flag checks come first and fail as usage errors, before any signal, memory or process
  // setting changes.
  auto listen = ListenOptions(flags, "127.0.0.1:8420");
  if (!listen) return UsageFailure(listen.error().message());
  auto serviceOptions = ServiceOptionsFrom(flags);
  if (!serviceOptions) return UsageFailure(serviceOptions.error().message());
  const std::string keyPath = RootKeyPath(flags, environment);
  if (keyPath.empty()) {
    return UsageFailure("a root key is required: --root-key-file FILE (made by tessra-server "
                        "init), or $CREDENTIALS_DIRECTORY/root-key");
  }
  auto target = StorageTargetOf(flags);
  if (!target) return UsageFailure(target.error().message());
  // A database has no data folder to hold the default audit log path, so the flag must name one.
  if (!target->database.empty() && !flags.Has("audit-log")) {
    return UsageFailure("with --database, --audit-log is required: a file of this node's, or - "
                        "for standard error");
  }
  // Calls to a database wait on the network, reads included: none runs on a loop thread.
  listen->readsOnWorkers = !target->database.empty();

  // Threads started later inherit the signal mask set here, so this runs before anything below
  // that could start a thread.
  BlockServingSignals();
  ReturnLargeBuffersToTheSystem();
  // Hardening comes before the admin token and the root key are read, so neither can reach a core
  // file.
  if (auto hardened = HardenProcess(); !hardened) return RunFailure(hardened.error());
  // serve keeps the ServiceOptions minimum token length, and any error from ReadAdminToken is a
  // run failure here.
  auto adminToken = ReadAdminToken(flags, environment, serviceOptions->minAdminTokenBytes);
  if (!adminToken) return RunFailure(adminToken.error());
  serviceOptions->adminToken = std::move(*adminToken);
  serviceOptions->onError = LogError;

  // The root key is read before the storage opens, so a bad key file fails before a folder's lock
  // is taken or a database is migrated.
  auto rootKey = service::ReadRootKeyFile(keyPath, target->dataDir);
  if (!rootKey) return RunFailure(rootKey.error());
  auto storage = OpenStorage(*target);
  if (!storage) return RunFailure(storage.error());
  auto audit = service::AuditLog::Open(
      flags.Get("audit-log", storage::sqlite::AuditLogPath(target->dataDir)));
  if (!audit) return RunFailure(Error::Wrap("opening the audit log", std::move(audit).error()));
  // Copied before serviceOptions is moved into OpenApi; read afterwards, it would come from a
  // moved-from object.
  const std::chrono::seconds idleExpiry = serviceOptions->deviceIdleExpiry;
  auto api = OpenApi(*storage, std::move(*rootKey), **audit, std::move(*serviceOptions));
  if (!api) return RunFailure(api.error());
  // Declared after the storage, audit log and api, so it is destroyed before them once
  // ServeUntilStopped returns.
  service::IdleDeviceSweeper sweeper(*storage->storage, **audit, idleExpiry, LogError);
  // Failing to lock key memory is only a warning; the server still serves.
  if (!service::KeyMemoryLocked()) {
    fmt::print(stderr,
               "tessra-server: warning: key material could not be locked in memory and may "
               "reach swap (raise RLIMIT_MEMLOCK)\n");
  }
  return ServeUntilStopped(std::move(*listen), **api, audit->get(), storage->description);
}

CommandResult RunDev(const ParsedFlags& flags, const Environment& environment) {
  auto listen = ListenOptions(flags, "127.0.0.1:0");
  if (!listen) return UsageFailure(listen.error().message());
  if (flags.Has("latency")) {
    auto latency = ParseDuration("latency", flags.Get("latency"), 1ms, 0ms, 60s);
    if (!latency) return UsageFailure(latency.error().message());
    listen->latency = *latency;
  }
  // --verbose sends the request log to standard error; serve never sets it.
  if (flags.Switch("verbose")) listen->requestLog = stderr;
  auto serviceOptions = ServiceOptionsFrom(flags);
  if (!serviceOptions) return UsageFailure(serviceOptions.error().message());
  // A development server keeps the rule of any non-empty admin token.
  serviceOptions->minAdminTokenBytes = 1;
  auto adminToken = ReadAdminToken(flags, environment, 1);
  if (!adminToken) return UsageFailure(adminToken.error().message());
  serviceOptions->adminToken = std::move(*adminToken);
  serviceOptions->onError = LogError;

  BlockServingSignals();
  ReturnLargeBuffersToTheSystem();
  if (auto hardened = HardenProcess(); !hardened) return RunFailure(hardened.error());
  // A new random root key is made at each start, and nothing outlives the process, since the
  // storage below is in memory too.
  auto rootKey = service::SecretKey::Random();
  if (!rootKey) return RunFailure(rootKey.error());
  // Declared before api and sweeper, so it outlives both.
  storage::memory::MemoryStorage storage;
  auto audit = service::AuditLog::Open("");
  if (!audit) return RunFailure(audit.error());
  const std::chrono::seconds idleExpiry = serviceOptions->deviceIdleExpiry;
  auto api =
      service::OpenService(storage, std::move(*rootKey), **audit, std::move(*serviceOptions));
  if (!api) return RunFailure(api.error());
  service::IdleDeviceSweeper sweeper(storage, **audit, idleExpiry, LogError);
  // nullptr means no audit log is reopened on SIGHUP.
  return ServeUntilStopped(std::move(*listen), **api, nullptr, "memory (development only)");
}

}  // namespace tessra::server::cmd
