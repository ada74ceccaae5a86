/*
 * Wraps the real service so that the server can run before its storage answers. Each operation
 * first asks opened() for the inner Api. If it gets one, it forwards the call unchanged. If not,
 * notYet writes an audit line and refuses with kUnavailable. opened() is the only place that
 * builds the inner service: at most one thread tries at a time, no more than once a second, and
 * the result is published through the atomic api_ pointer.
 */
#include "server/service/service_when_ready.h"

#include <utility>

namespace tessra::server::service {

using Kind = Refusal::Kind;

ServiceWhenReady::ServiceWhenReady(storage::Storage& storage, SecretKey rootKey,
                                   AuditLog& audit, ServiceOptions options)
    : storage_(storage),
      rootKey_(std::move(rootKey)),
      audit_(audit),
      options_(std::move(options)) {}

Api* ServiceWhenReady::opened() {
  // Fast path once open: one acquire load, with no lock.
  if (Api* api = api_.load(std::memory_order_acquire)) return api;
  // A caller that finds another attempt in progress returns null at once and is refused, rather
  // than waiting on a storage that may hang.
  std::unique_lock lock(opening_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  // Checked again under the lock, because another thread may have opened the service between the
  // first load and taking the lock.
  if (Api* api = api_.load(std::memory_order_acquire)) return api;
  const auto now = options_.clock();
  // Attempts are spaced by the clock in options_. With requests arriving at 10.0s, 10.3s and 11.1s
  // after a failure at 10.0s, only the one at 11.1s tries again.
  if (now < nextAttempt_) return nullptr;
  // Set before the attempt, so a failing or slow attempt still holds back the next one for a
  // second.
  nextAttempt_ = now + std::chrono::seconds(1);

  // rootKey_ is const and must stay available for later attempts, so each attempt hands
  // OpenService a copy. A failed copy is turned into the same kind of failure as a failed open.
  auto key = rootKey_.Copy();
  auto service = key ? OpenService(storage_, std::move(*key), audit_, options_)
                     : Result<std::unique_ptr<Api>>(std::unexpected(std::move(key).error()));
  if (!service) {
    // Only a message that differs from the previous one is reported, so a storage that stays away
    // for minutes produces one report instead of one per second.
    if (service.error().message() != lastFailure_) {
      lastFailure_ = service.error().message();
      if (options_.onError) options_.onError(Error::Wrap("opening the storage", service.error()));
    }
    return nullptr;
  }
  // service_ owns the object and is set before the release store. A thread that later sees api_
  // through an acquire load therefore also sees the fully built service.
  service_ = std::move(*service);
  api_.store(service_.get(), std::memory_order_release);
  return service_.get();
}

std::unexpected<Refusal> ServiceWhenReady::notYet(const Caller& caller, std::string_view action,
                                                  std::string_view project,
                                                  std::string_view secret) {
  // Counted into storageErrors by Counts, next to the inner service's own count.
  notYetAnswered_.fetch_add(1, std::memory_order_relaxed);
  const RequestId id = NewRequestId();
  // A failed audit write does not change the answer: the caller is refused with 503 either way.
  IgnoreError(audit_.Write(AuditRecord{.time = options_.clock(),
                                       .id = id,
                                       .phase = "done",
                                       .action = action,
                                       .project = project,
                                       .secret = secret,
                                       .status = options_.statusOf(Kind::kUnavailable),
                                       .remote = caller.address}));
  return std::unexpected(Refusal{Kind::kUnavailable, "storage unavailable"});
}

Answer<shared::CreateProjectResponse> ServiceWhenReady::CreateProject(
    const Caller& caller, const shared::CreateProjectRequest& request) {
  if (Api* api = opened()) return api->CreateProject(caller, request);
  // The name from the request body goes into the audit line, since no path segment carries the
  // project here.
  return notYet(caller, "create-project", request.Name);
}

Answer<shared::EnrollResponse> ServiceWhenReady::Enroll(const Caller& caller,
                                                        const shared::EnrollRequest& request) {
  if (Api* api = opened()) return api->Enroll(caller, request);
  return notYet(caller, "enroll", request.Project);
}

Answer<shared::TokenResponse> ServiceWhenReady::IssueToken(const Caller& caller) {
  if (Api* api = opened()) return api->IssueToken(caller);
  return notYet(caller, "token", {});
}

Answer<void> ServiceWhenReady::Revoke(const Caller& caller) {
  if (Api* api = opened()) return api->Revoke(caller);
  return notYet(caller, "revoke", {});
}

Answer<shared::SecretEntry> ServiceWhenReady::GetSecret(const Caller& caller,
                                                        std::string_view project,
                                                        std::string_view key) {
  if (Api* api = opened()) return api->GetSecret(caller, project, key);
  return notYet(caller, "get-secret", project, key);
}

std::vector<Answer<shared::SecretEntry>> ServiceWhenReady::GetSecrets(
    std::span<const SecretRead> reads) {
  if (Api* api = opened()) return api->GetSecrets(reads);
  // The base implementation calls this class's GetSecret for each read. Each read then gets its
  // own opened() check, and when the service is not open each gets its own refusal and audit line.
  return Api::GetSecrets(reads);
}

Answer<void> ServiceWhenReady::PutSecret(const Caller& caller, std::string_view project,
                                         std::string_view key,
                                         const shared::SetSecretRequest& request) {
  if (Api* api = opened()) return api->PutSecret(caller, project, key, request);
  return notYet(caller, "put-secret", project, key);
}

Answer<void> ServiceWhenReady::DeleteSecret(const Caller& caller, std::string_view project,
                                            std::string_view key) {
  if (Api* api = opened()) return api->DeleteSecret(caller, project, key);
  return notYet(caller, "delete-secret", project, key);
}

Answer<std::vector<shared::SecretMeta>> ServiceWhenReady::ListSecrets(const Caller& caller,
                                                                      std::string_view project) {
  if (Api* api = opened()) return api->ListSecrets(caller, project);
  return notYet(caller, "list-secrets", project);
}

Answer<shared::RotateKeyResponse> ServiceWhenReady::RotateKey(const Caller& caller,
                                                              std::string_view project) {
  if (Api* api = opened()) return api->RotateKey(caller, project);
  return notYet(caller, "rotate-key", project);
}

Answer<shared::IssueKeyResponse> ServiceWhenReady::IssueSetupKey(
    const Caller& caller, std::string_view project, const shared::IssueKeyRequest& request) {
  if (Api* api = opened()) return api->IssueSetupKey(caller, project, request);
  return notYet(caller, "setup-key", project);
}

// Screening needs no storage, but it needs the service: until then the operation itself answers.
Answer<wire::ProjectList> ServiceWhenReady::ListProjects(const Caller& caller) {
  if (Api* api = opened()) return api->ListProjects(caller);
  return notYet(caller, "list-projects", {});
}

Answer<wire::DeletedProject> ServiceWhenReady::DeleteProject(const Caller& caller,
                                                             std::string_view project) {
  if (Api* api = opened()) return api->DeleteProject(caller, project);
  return notYet(caller, "delete-project", project);
}

Answer<wire::DeviceList> ServiceWhenReady::ListDevices(const Caller& caller,
                                                       std::string_view project) {
  if (Api* api = opened()) return api->ListDevices(caller, project);
  return notYet(caller, "list-devices", project);
}

Answer<wire::SetupKeyList> ServiceWhenReady::ListSetupKeys(const Caller& caller,
                                                           std::string_view project) {
  if (Api* api = opened()) return api->ListSetupKeys(caller, project);
  return notYet(caller, "list-setup-keys", project);
}

Answer<wire::RevokedDevice> ServiceWhenReady::RevokeDevice(const Caller& caller,
                                                           std::string_view deviceId) {
  if (Api* api = opened()) return api->RevokeDevice(caller, deviceId);
  return notYet(caller, "revoke-device", {});
}

Answer<wire::RevokedKey> ServiceWhenReady::RevokeSetupKey(const Caller& caller,
                                                          const wire::RevokeKeyRequest& request) {
  if (Api* api = opened()) return api->RevokeSetupKey(caller, request);
  return notYet(caller, "revoke-setup-key", {});
}

Answer<wire::ServiceStatus> ServiceWhenReady::Status(const Caller& caller) {
  if (Api* api = opened()) return api->Status(caller);
  return notYet(caller, "status", {});
}

Answer<void> ServiceWhenReady::ScreenBearer(const Caller& caller, std::string_view route) {
  // Only an already-open service screens. This deliberately avoids opened(), so screening never
  // starts an attempt. Until the service is open the bearer passes, and the operation then refuses
  // with 503.
  if (Api* api = api_.load(std::memory_order_acquire)) return api->ScreenBearer(caller, route);
  return {};
}

void ServiceWhenReady::RecordRefusal(const Caller& caller, std::string_view route, int status) {
  if (Api* api = api_.load(std::memory_order_acquire)) {
    api->RecordRefusal(caller, route, status);
    return;
  }
  // Without the inner service, this class writes the audit line itself with the status the http
  // layer chose.
  const RequestId id = NewRequestId();
  IgnoreError(audit_.Write(AuditRecord{.time = options_.clock(),
                                       .id = id,
                                       .phase = "done",
                                       .action = route,
                                       .status = status,
                                       .remote = caller.address}));
}

bool ServiceWhenReady::Ready() {
  // The readiness probe goes through opened(), so probes also drive the attempts to open the
  // storage.
  Api* api = opened();
  return api && api->Ready();
}

ServiceCounts ServiceWhenReady::Counts() {
  // auditErrors comes from the shared audit log until the service opens. After that, the inner
  // service's Counts replaces the whole record.
  ServiceCounts counts{.auditErrors = audit_.failures()};
  if (Api* api = api_.load(std::memory_order_acquire)) counts = api->Counts();
  // Added after the replacement, so the 503s answered before opening still show in storageErrors.
  counts.storageErrors += notYetAnswered_.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace tessra::server::service
