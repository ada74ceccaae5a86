// The service behind the API: opens on a storage under a root key, and answers every operation
// of `Api` by the rules of roles, credentials, sealing, audit and abuse limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/service/abuse_limiter.h"
#include "server/service/audit_log.h"
#include "server/service/secret_key.h"
#include "server/service/service.h"
#include "server/storage/storage.h"
#include "shared/error.h"

namespace tessra::server::service {

struct ServiceOptions {
  // The program's version, for the operator's status.
  std::string version;
  // Required: the status that the audit log records for each outcome (the http layer's).
  StatusOf statusOf = nullptr;
  // Creates projects and manages any project's setup keys; never opens secrets.
  std::string adminToken;
  // Shorter admin tokens are refused at start (`dev` allows any non-empty one).
  std::size_t minAdminTokenBytes = 32;
  std::chrono::seconds accessTokenLifetime{std::chrono::minutes(15)};
  int maxFailures = 20;  // failed credentials per address within failureWindow
  std::chrono::seconds failureWindow{60};
  std::size_t limiterCapacity = 65536;
  // Per project: an enrollment or a new secret past these is refused (403).
  std::int64_t maxDevicesPerProject = 10000;
  std::int64_t maxSecretsPerProject = 10000;
  // A device whose refresh token went unused this long is refused and removed on its next
  // refresh; RemoveIdleDevices removes the others.
  std::chrono::seconds deviceIdleExpiry{std::chrono::days(90)};
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Failures whose inner text a client never sees (storage, audit log, damaged rows), for the
  // server's own log. May be called from any thread.
  std::function<void(const Error&)> onError;
};

// Opens the service on `storage` and `audit`, which must outlive it. An empty storage gets its
// key record under `rootKey`; a storage sealed under another root key is refused, naming both
// keys, and is left unchanged.
Result<std::unique_ptr<Api>> OpenService(storage::Storage& storage, SecretKey rootKey,
                                         AuditLog& audit, ServiceOptions options);

}  // namespace tessra::server::service
