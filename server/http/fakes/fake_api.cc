/*
 * A scripted service::Api for the http tests. Each operation records an ApiCall, and most then
 * wait at a gate the test can close, which holds requests in flight. Answers are fixed, apart from
 * a few chosen inputs that bring refusals. All state sits under one mutex, and one condition
 * variable wakes both tests waiting for calls and calls waiting at the gate.
 */
#include "server/http/fakes/fake_api.h"

namespace tessra::server::http::fakes {
namespace {

using Kind = service::Refusal::Kind;

// Views are copied into owned strings so a recorded call outlives its request. detail carries the
// one extra field each operation needs checked, such as a name, role, value, device, key id or
// route.
ApiCall CallOf(std::string_view operation, const service::Caller& caller,
               std::string_view project = {}, std::string_view key = {},
               std::string_view detail = {}) {
  return ApiCall{.operation = std::string(operation),
                 .project = std::string(project),
                 .key = std::string(key),
                 .detail = std::string(detail),
                 .bearer = std::string(caller.bearer),
                 .address = std::string(caller.address)};
}

}  // namespace

std::vector<ApiCall> FakeApi::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeApi::WaitForCalls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false if fewer than count calls are recorded by the timeout. Record notifies after
  // every push, so the predicate is checked again then.
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

// reads decides whether secret reads are held as well: after CloseGate(false), GetSecret passes
// while writes block.
void FakeApi::CloseGate(bool reads) {
  std::lock_guard lock(mutex_);
  gate_closed_ = true;
  gate_holds_reads_ = reads;
}

void FakeApi::OpenGate() {
  {
    std::lock_guard lock(mutex_);
    gate_closed_ = false;
  }
  // Wakes every call blocked in PassGate; the predicate there sees the gate open.
  changed_.notify_all();
}

void FakeApi::SetReady(bool ready) {
  std::lock_guard lock(mutex_);
  ready_ = ready;
}

void FakeApi::SetCounts(service::ServiceCounts counts) {
  std::lock_guard lock(mutex_);
  counts_ = counts;
}

void FakeApi::Record(ApiCall call) {
  {
    std::lock_guard lock(mutex_);
    // The call is recorded before PassGate, so a test sees it arrive while it is still held at the
    // gate.
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

void FakeApi::PassGate(bool read) {
  std::unique_lock lock(mutex_);
  // A read passes a closed gate only when that gate does not hold reads; every other call waits
  // for OpenGate.
  changed_.wait(lock, [&] { return !gate_closed_ || (read && !gate_holds_reads_); });
}

service::Answer<shared::CreateProjectResponse> FakeApi::CreateProject(
    const service::Caller& caller, const shared::CreateProjectRequest& request) {
  Record(CallOf("create-project", caller, {}, {}, request.Name));
  PassGate();
  // The name "taken" is refused as a conflict; any other name is created.
  if (request.Name == "taken") {
    return std::unexpected(service::Refusal{Kind::kConflict, "project exists"});
  }
  return shared::CreateProjectResponse{.Project = request.Name, .SetupKey = "setup-key"};
}

service::Answer<shared::EnrollResponse> FakeApi::Enroll(const service::Caller& caller,
                                                        const shared::EnrollRequest& request) {
  Record(CallOf("enroll", caller, request.Project, {}, request.DeviceName));
  PassGate();
  return shared::EnrollResponse{
      .RefreshToken = "refresh", .DeviceID = "device-1", .Project = request.Project,
      .Role = "admin"};
}

service::Answer<shared::TokenResponse> FakeApi::IssueToken(const service::Caller& caller) {
  Record(CallOf("token", caller));
  PassGate();
  // An empty bearer is refused as unauthorized, and "locked" as too many requests with a 30-second
  // hint; any other bearer gets a token.
  if (caller.bearer.empty()) {
    return std::unexpected(service::Refusal{Kind::kUnauthorized, "missing credential"});
  }
  if (caller.bearer == "locked") {
    return std::unexpected(service::Refusal{Kind::kTooManyRequests, "too many failed attempts",
                                            std::chrono::seconds(30)});
  }
  return shared::TokenResponse{
      .AccessToken = "access", .ExpiresAt = "2030-01-01T00:00:00Z", .Role = "admin"};
}

service::Answer<void> FakeApi::Revoke(const service::Caller& caller) {
  Record(CallOf("revoke", caller));
  PassGate();
  return {};
}

std::vector<size_t> FakeApi::ReadBatches() {
  std::lock_guard lock(mutex_);
  return read_batches_;
}

std::vector<service::Answer<shared::SecretEntry>> FakeApi::GetSecrets(
    std::span<const service::SecretRead> reads) {
  {
    std::lock_guard lock(mutex_);
    // Only the size of each batch is kept, so tests can see how reads were grouped. The batch
    // itself goes to the base Api implementation.
    read_batches_.push_back(reads.size());
  }
  return Api::GetSecrets(reads);
}

service::Answer<shared::SecretEntry> FakeApi::GetSecret(const service::Caller& caller,
                                                        std::string_view project,
                                                        std::string_view key) {
  Record(CallOf("get-secret", caller, project, key));
  // PassGate(true) marks this call as a read, so it passes a gate closed without holding reads.
  PassGate(true);
  // The key "missing" is refused as not found; any other key has the value "v".
  if (key == "missing") return std::unexpected(service::Refusal{Kind::kNotFound, "no secret"});
  return shared::SecretEntry{.Key = std::string(key), .Value = "v"};
}

service::Answer<void> FakeApi::PutSecret(const service::Caller& caller,
                                         std::string_view project, std::string_view key,
                                         const shared::SetSecretRequest& request) {
  Record(CallOf("put-secret", caller, project, key, request.Value));
  PassGate();
  return {};
}

service::Answer<void> FakeApi::DeleteSecret(const service::Caller& caller,
                                            std::string_view project, std::string_view key) {
  Record(CallOf("delete-secret", caller, project, key));
  PassGate();
  return {};
}

service::Answer<std::vector<shared::SecretMeta>> FakeApi::ListSecrets(
    const service::Caller& caller, std::string_view project) {
  // The list and status operations record but never wait at the gate, so they answer even while it
  // is closed.
  Record(CallOf("list-secrets", caller, project));
  return std::vector<shared::SecretMeta>{{.Key = "a", .UpdatedAt = "2030-01-01T00:00:00Z"},
                                         {.Key = "b"}};
}

service::Answer<shared::RotateKeyResponse> FakeApi::RotateKey(const service::Caller& caller,
                                                              std::string_view project) {
  Record(CallOf("rotate-key", caller, project));
  PassGate();
  return shared::RotateKeyResponse{.SetupKey = "rotated"};
}

service::Answer<shared::IssueKeyResponse> FakeApi::IssueSetupKey(
    const service::Caller& caller, std::string_view project,
    const shared::IssueKeyRequest& request) {
  Record(CallOf("setup-key", caller, project, {}, request.Role));
  PassGate();
  // An empty requested role is answered as "admin".
  return shared::IssueKeyResponse{.Project = std::string(project), .SetupKey = "minted",
                                  .Role = request.Role.empty() ? "admin" : request.Role};
}

service::Answer<wire::ProjectList> FakeApi::ListProjects(const service::Caller& caller) {
  Record(CallOf("list-projects", caller));
  return wire::ProjectList{{{.name = "p", .secrets = 1}}};
}

service::Answer<wire::DeletedProject> FakeApi::DeleteProject(const service::Caller& caller,
                                                             std::string_view project) {
  Record(CallOf("delete-project", caller, project));
  PassGate();
  return wire::DeletedProject{.project = std::string(project)};
}

service::Answer<wire::DeviceList> FakeApi::ListDevices(const service::Caller& caller,
                                                       std::string_view project) {
  Record(CallOf("list-devices", caller, project));
  return wire::DeviceList{};
}

service::Answer<wire::SetupKeyList> FakeApi::ListSetupKeys(const service::Caller& caller,
                                                           std::string_view project) {
  Record(CallOf("list-setup-keys", caller, project));
  return wire::SetupKeyList{};
}

service::Answer<wire::RevokedDevice> FakeApi::RevokeDevice(const service::Caller& caller,
                                                           std::string_view deviceId) {
  Record(CallOf("revoke-device", caller, {}, {}, deviceId));
  PassGate();
  return wire::RevokedDevice{.device = std::string(deviceId), .project = "p"};
}

service::Answer<wire::RevokedKey> FakeApi::RevokeSetupKey(const service::Caller& caller,
                                                          const wire::RevokeKeyRequest& request) {
  Record(CallOf("revoke-setup-key", caller, {}, {}, request.id));
  PassGate();
  return wire::RevokedKey{.setupKey = request.id, .project = "p"};
}

service::Answer<wire::ServiceStatus> FakeApi::Status(const service::Caller& caller) {
  Record(CallOf("status", caller));
  return wire::ServiceStatus{.version = "test", .storage = "memory", .ready = true};
}

service::Answer<void> FakeApi::ScreenBearer(const service::Caller& caller,
                                            std::string_view) {
  // Screening records nothing; only the bearer "screened-out" is refused, as unauthorized.
  if (caller.bearer != "screened-out") return {};
  return std::unexpected(
      service::Refusal{service::Refusal::Kind::kUnauthorized, "screened out"});
}

void FakeApi::RecordRefusal(const service::Caller& caller, std::string_view route, int status) {
  // A refusal is recorded as operation "refused", with the route in detail and the HTTP status in
  // status.
  ApiCall call = CallOf("refused", caller, {}, {}, route);
  call.status = status;
  Record(std::move(call));
}

bool FakeApi::Ready() {
  std::lock_guard lock(mutex_);
  // Ready and Counts return whatever the test last set, read under the lock.
  return ready_;
}

service::ServiceCounts FakeApi::Counts() {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace tessra::server::http::fakes
