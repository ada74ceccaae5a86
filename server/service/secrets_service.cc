/*
 * Implements the service's operations over storage, the root and MAC keys, a project key cache and
 * the request gate. Each operation builds a Request, checks names and credentials, then reads
 * storage. A read passes the gate's Reveal just before it is answered; a change writes Begin
 * before its storage call and Done with the real outcome after it. Setup keys enroll devices,
 * refresh tokens mint access tokens or revoke their device, and access tokens or the admin token
 * open the rest. Operator listings and revocations go to AdminOperations; OpenService checks the
 * options and loads or creates the key record first.
 */
#include "server/service/secrets_service.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "server/service/admin_operations.h"
#include "server/service/credentials.h"
#include "server/service/crypto.h"
#include "server/service/project_key_cache.h"
#include "server/service/request_gate.h"
#include "server/service/root_key_file.h"
#include "server/service/sealing.h"
#include "server/service/timestamp.h"
#include "shared/quote.h"

namespace tessra::server::service {
namespace {

using Kind = Refusal::Kind;
using TimePoint = std::chrono::system_clock::time_point;

// Counted in bytes, so a name of 1024 bytes of UTF-8 may be fewer characters; one byte more is
// refused.
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::string_view kAdminRole = "admin";
constexpr std::string_view kReadOnlyRole = "readonly";
constexpr std::string_view kWriteOnlyRole = "writeonly";
constexpr std::string_view kUnknownSetupKey = "unknown or revoked setup key";

// Storage keeps times as whole milliseconds since the clock's epoch; FromMillis turns them back,
// so sub-millisecond parts are dropped.
storage::Millis ToMillis(TimePoint time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

TimePoint FromMillis(storage::Millis millis) {
  return TimePoint(std::chrono::milliseconds(millis));
}

// What a device of each role may do with a project's secrets and keys.
enum class Action { kRead, kList, kWrite, kDelete, kManageKeys };

// Returns the phrase for the refusal message when role may not do action, else nullopt. Only admin
// may delete or manage keys, writeonly may not read or list, and readonly may not write. Any other
// role string passes read, list and write and fails delete and key management.
std::optional<std::string_view> RoleRefusal(std::string_view role, Action action) {
  switch (action) {
    case Action::kRead:
      if (role == kWriteOnlyRole) return "read secrets";
      return std::nullopt;
    case Action::kList:
      if (role == kWriteOnlyRole) return "list secrets";
      return std::nullopt;
    case Action::kWrite:
      if (role == kReadOnlyRole) return "write secrets";
      return std::nullopt;
    case Action::kDelete:
      if (role != kAdminRole) return "delete secrets";
      return std::nullopt;
    case Action::kManageKeys:
      if (role != kAdminRole) return "manage setup keys";
      return std::nullopt;
  }
  // Reached only for an Action value outside the named ones.
  return "do that";
}

// Who a bearer credential turned out to be, before any project or role rule.
struct AdminToken {};
using Bearer = std::variant<AdminToken, AccessClaim>;

class Service final : public Api {
 public:
  // Members are built in declaration order, so root_, macKey_ and options_ exist before
  // rootKeyId_, gate_, projectKeys_ and admin_ are made from them. gate_ takes the member
  // options_, not the moved-from parameter.
  Service(storage::Storage& storage, SecretKey root, SecretKey macKey, AuditLog& audit,
          ServiceOptions options)
      : storage_(storage),
        root_(std::move(root)),
        macKey_(std::move(macKey)),
        rootKeyId_(RootKeyId(root_)),
        audit_(audit),
        options_(std::move(options)),
        gate_(audit, options_),
        projectKeys_(root_),
        admin_(storage_, gate_, macKey_, projectKeys_, options_) {}

  Answer<shared::CreateProjectResponse> CreateProject(
      const Caller& caller, const shared::CreateProjectRequest& request) override {
    // The request names the project, so a refusal is logged against that name even though the
    // project does not exist yet.
    Request r(caller, "create-project", request.Name);
    if (auto refused = gate_.RequireAdmin(r, "creating a project needs the admin token")) {
      return *refused;
    }
    if (request.Name.empty()) return gate_.Refuse(r, Kind::kBadRequest, "project name must not be empty");
    if (auto tooLong = checkLength(r, "project name", request.Name)) return *tooLong;

    // This lookup refuses a taken name before any key is made; the create below checks again,
    // since another request can take the name in between.
    auto existing = storage_.FindProject(request.Name);
    if (!existing) return gate_.Unavailable(r, existing.error());
    if (*existing) return gate_.Refuse(r, Kind::kConflict, exists(request.Name));

    // Each project gets a fresh random key, sealed under root and bound to the project's name.
    auto projectKey = SecretKey::Random();
    if (!projectKey) return gate_.Unavailable(r, projectKey.error());
    auto wrapped = WrapProjectKey(root_, request.Name, *projectKey);
    if (!wrapped) return gate_.Unavailable(r, wrapped.error());
    TimePoint now = options_.clock();
    storage::ProjectRow project{.name = request.Name,
                                .wrappedKey = *wrapped,
                                .rootKeyId = rootKeyId_,
                                .created = ToMillis(now)};
    // The project's first setup key has the admin role; its text is returned once, and only its
    // hash goes into the row.
    auto minted = mintSetupKey(request.Name, kAdminRole, now);
    if (!minted) return gate_.Unavailable(r, minted.error());
    auto& [setupKey, row] = *minted;

    // Everything that can fail without changing storage is done before Begin, so a begin line is
    // followed by a single storage call.
    if (auto unaudited = gate_.Begin(r)) return *unaudited;
    auto created = storage_.CreateProject(project, row);
    if (!created) return gate_.Unavailable(r, created.error());
    // False means the name was taken between the lookup and the create.
    if (!*created) return gate_.Refuse(r, Kind::kConflict, exists(request.Name));
    // The key is handed to the project key cache together with its wrapped form.
    projectKeys_.Remember(request.Name, *wrapped, std::move(*projectKey));
    gate_.Done(r, Kind::kCreated);
    return shared::CreateProjectResponse{.Project = request.Name, .SetupKey = setupKey};
  }

  Answer<shared::EnrollResponse> Enroll(const Caller& caller,
                                        const shared::EnrollRequest& request) override {
    Request r(caller, "enroll", request.Project);
    if (request.Project.empty()) return gate_.Refuse(r, Kind::kBadRequest, "project must not be empty");
    if (auto tooLong = checkLength(r, "project name", request.Project)) return *tooLong;
    if (auto tooLong = checkLength(r, "device name", request.DeviceName)) return *tooLong;
    // A missing setup key goes through RefuseCredential, so it counts against the caller's
    // address.
    if (caller.bearer.empty()) return gate_.RefuseCredential(r, "missing setup key");

    std::optional<storage::SetupKeyRow> key;
    // A bearer whose id part cannot be read leaves key empty and falls into the same refusal as a
    // wrong key, so the two cannot be told apart.
    if (auto id = SetupKeyIdOf(caller.bearer)) {
      auto found = storage_.FindSetupKey(*id);
      if (!found) return gate_.Unavailable(r, found.error());
      key = std::move(*found);
    }
    // The hash is recomputed from the bearer with the stored project and role, so a key text only
    // matches the row it was issued for.
    if (!key || !ConstantTimeEqual(key->hash, SetupKeyHash(macKey_, caller.bearer, key->project,
                                                             key->role))) {
      return gate_.RefuseCredential(r, std::string(kUnknownSetupKey));
    }
    // Checked only after the key is proven, so only a holder of a real key learns that it belongs
    // elsewhere.
    if (key->project != request.Project) {
      return gate_.Refuse(r, Kind::kForbidden, "setup key belongs to another project");
    }

    auto minted = MintDevice();
    if (!minted) return gate_.Unavailable(r, minted.error());
    TimePoint now = options_.clock();
    // Only a hash of the refresh token is stored, bound to project, role and device id; the token
    // itself is returned once.
    storage::DeviceRow device{
        .id = minted->deviceId,
        .project = key->project,
        .role = key->role,
        .name = request.DeviceName,
        .refreshHash = RefreshTokenHash(macKey_, minted->refreshToken, key->project, key->role,
                                        minted->deviceId),
        .created = ToMillis(now),
        .setupKeyId = key->id};
    // The device is named in the trail only once it exists.
    if (auto unaudited = gate_.Begin(r)) return *unaudited;
    // AddDevice applies the per-project device limit and the key's revocation in storage and
    // reports which one stopped it.
    auto added = storage_.AddDevice(device, options_.maxDevicesPerProject);
    if (!added) return gate_.Unavailable(r, added.error());
    // Revoked since it was found: refused as if it had never been.
    if (*added == storage::Admission::kKeyRevoked) {
      return gate_.RefuseCredential(r, std::string(kUnknownSetupKey));
    }
    if (*added == storage::Admission::kProjectFull) {
      return gate_.Refuse(r, Kind::kForbidden,
                    fmt::format("project {} has reached its limit of {} devices; the server's "
                                "operator can list and revoke devices",
                                shared::Quote(device.project), options_.maxDevicesPerProject));
    }
    // The actor is set only once the device exists, so the done line names it while the begin line
    // does not.
    r.actor = device.id;
    gate_.Done(r, Kind::kOk);
    // A failure to record the key's last use is reported but does not undo the enrollment.
    gate_.ReportStorage(storage_.TouchSetupKey(key->id, ToMillis(now)));
    return shared::EnrollResponse{.RefreshToken = minted->refreshToken,
                                  .DeviceID = device.id,
                                  .Project = device.project,
                                  .Role = device.role};
  }

  Answer<shared::TokenResponse> IssueToken(const Caller& caller) override {
    Request r(caller, "token");
    // deviceOfRefreshToken has already written its refusal, so the error is passed on unchanged.
    auto device = deviceOfRefreshToken(r);
    if (!device) return std::unexpected(std::move(device).error());
    TimePoint now = options_.clock();
    // Between the sweeps that remove idle devices, the rule holds here.
    if (FromMillis(storage::LastActivity(*device)) + options_.deviceIdleExpiry < now) {
      auto removed = storage_.RemoveDevice(device->id);
      if (!removed) return gate_.Unavailable(r, removed.error());
      return gate_.Refuse(r, Kind::kUnauthorized,
                    "refresh token went unused too long and its device was removed; enroll "
                    "again");
    }
    // Floored to whole seconds, the unit the token carries: now at 10.7 s with a 60 s lifetime
    // gives 70 s.
    auto expiresAt = std::chrono::floor<std::chrono::seconds>(now + options_.accessTokenLifetime);
    std::string token =
        MintAccessToken(macKey_, device->id, expiresAt.time_since_epoch().count());
    // Reveal comes after the token is minted and before it leaves; without the audit line, no
    // token is handed out.
    if (auto unaudited = gate_.Reveal(r)) return *unaudited;
    // Recording activity keeps the device from idling out; a failure here is only reported.
    gate_.ReportStorage(storage_.TouchDevice(device->id, ToMillis(now)));
    return shared::TokenResponse{
        .AccessToken = token, .ExpiresAt = FormatRfc3339(expiresAt), .Role = device->role};
  }

  Answer<void> Revoke(const Caller& caller) override {
    Request r(caller, "revoke");
    auto device = deviceOfRefreshToken(r);
    if (!device) return std::unexpected(std::move(device).error());
    // Begin precedes the removal, so a revoke that cannot be logged leaves the device in place.
    if (auto unaudited = gate_.Begin(r)) return *unaudited;
    auto removed = storage_.RemoveDevice(device->id);
    if (!removed) return gate_.Unavailable(r, removed.error());
    // Revoked at the same moment by another request.
    if (!*removed) return gate_.Refuse(r, Kind::kUnauthorized, "unknown or revoked refresh token");
    gate_.Done(r, Kind::kNoContent);
    return {};
  }

  Answer<shared::SecretEntry> GetSecret(const Caller& caller, std::string_view project,
                                        std::string_view key) override {
    Request r(caller, "get-secret", project, key);
    // readerOf checks names and the access token without storage; one ReadSecret then fetches the
    // device, project and secret together for answerRead.
    auto reader = readerOf(r);
    if (!reader) return std::unexpected(std::move(reader).error());
    auto read = storage_.ReadSecret(*reader, project, key);
    if (!read) return gate_.Unavailable(r, read.error());
    return answerRead(r, *read);
  }

  // Each read's credential is checked first, without storage; the reads that pass are fetched
  // in one storage call, and each is then answered and audited on its own.
  std::vector<Answer<shared::SecretEntry>> GetSecrets(std::span<const SecretRead> reads) override {
    // One slot per read, filled either by an early refusal or from the batch, so the output keeps
    // the input's order.
    std::vector<std::optional<Answer<shared::SecretEntry>>> answers(reads.size());
    std::vector<Request> requests;
    requests.reserve(reads.size());
    std::vector<std::size_t> passed;  // the reads whose credential passed, in their order
    std::vector<std::string> readers;  // and their devices
    for (std::size_t i = 0; i < reads.size(); ++i) {
      Request& r = requests.emplace_back(reads[i].caller, "get-secret", reads[i].project,
                                         reads[i].key);
      auto reader = readerOf(r);
      if (!reader) {
        answers[i] = std::unexpected(std::move(reader).error());
        continue;
      }
      readers.push_back(std::move(*reader));
      passed.push_back(i);
    }
    if (!passed.empty()) {
      std::vector<storage::Storage::SecretLookup> lookups;
      lookups.reserve(passed.size());
      for (std::size_t j = 0; j < passed.size(); ++j) {
        // readers and passed were pushed together, so index j pairs each device with its read.
        lookups.push_back({readers[j], reads[passed[j]].project, reads[passed[j]].key});
      }
      auto found = storage_.ReadSecrets(lookups);
      for (std::size_t j = 0; j < passed.size(); ++j) {
        Request& r = requests[passed[j]];
        // If the batch call fails, every read that passed is answered unavailable, each through
        // its own request.
        answers[passed[j]] = found ? answerRead(r, (*found)[j]) : gate_.Unavailable(r, found.error());
      }
    }
    std::vector<Answer<shared::SecretEntry>> out;
    out.reserve(reads.size());
    // Every slot is set by now: each read is either refused in the first loop or listed in passed
    // and answered in the second.
    for (auto& answer : answers) out.push_back(std::move(*answer));
    return out;
  }

  Answer<void> PutSecret(const Caller& caller, std::string_view project, std::string_view key,
                         const shared::SetSecretRequest& request) override {
    Request r(caller, "put-secret", project, key);
    // Names are checked before the credential, so an overlong name is refused without storage or a
    // credential count.
    if (auto tooLong = checkNames(r)) return *tooLong;
    auto device = authorizeDevice(r, Action::kWrite);
    if (!device) return std::unexpected(std::move(device).error());
    // An empty key is refused only after the device is shown to be allowed to write to this
    // project.
    if (key.empty()) return gate_.Refuse(r, Kind::kBadRequest, "secret key must not be empty");
    // A key that JSON cannot carry could never be listed faithfully.
    if (!shared::IsValidUtf8(key)) return gate_.Refuse(r, Kind::kBadRequest, "secret key is not valid UTF-8");

    auto row = storage_.FindProject(project);
    if (!row) return gate_.Unavailable(r, row.error());
    // A device that passed its project check points at an existing project row, so a missing row
    // is answered as a storage fault rather than as not found.
    if (!*row) return gate_.Unavailable(r, Error("a device's project row is missing"));
    auto projectKey = projectKeys_.KeyOf(**row);
    if (!projectKey) return gate_.Unavailable(r, projectKey.error());
    // Sealed under the project key and bound to project and key, so the sealed value opens only
    // under this name.
    auto sealed = SealValue(**projectKey, project, key, request.Value);
    if (!sealed) return gate_.Unavailable(r, sealed.error());
    storage::SecretRow secret{.project = std::string(project),
                              .name = std::string(key),
                              .sealed = std::move(*sealed),
                              .updated = ToMillis(options_.clock())};
    if (auto unaudited = gate_.Begin(r)) return *unaudited;
    // The secret limit is applied in storage; false means the project is full.
    auto stored = storage_.PutSecret(secret, options_.maxSecretsPerProject);
    if (!stored) return gate_.Unavailable(r, stored.error());
    if (!*stored) {
      return gate_.Refuse(r, Kind::kForbidden,
                    fmt::format("project {} has reached its limit of {} secrets; delete one "
                                "before adding another",
                                shared::Quote(project), options_.maxSecretsPerProject));
    }
    gate_.Done(r, Kind::kNoContent);
    return {};
  }

  Answer<void> DeleteSecret(const Caller& caller, std::string_view project,
                            std::string_view key) override {
    Request r(caller, "delete-secret", project, key);
    if (auto tooLong = checkNames(r)) return *tooLong;
    auto bearer = resolveBearer(r);
    if (!bearer) return std::unexpected(std::move(bearer).error());
    // The admin token is refused before any storage read.
    if (std::holds_alternative<AdminToken>(*bearer)) return refuseAdminToken(r);
    // One read answers both who asks and whether there is anything to delete.
    auto read = storage_.ReadSecret(std::get<AccessClaim>(*bearer).deviceId, project, key);
    if (!read) return gate_.Unavailable(r, read.error());
    // The device check runs before the existence check, so a device of another project or role
    // cannot learn whether the secret exists.
    if (auto refused = checkDevice(r, read->device, Action::kDelete)) return *refused;
    if (!read->secret) return gate_.Refuse(r, Kind::kNotFound, "secret not found");
    if (auto unaudited = gate_.Begin(r)) return *unaudited;
    auto deleted = storage_.DeleteSecret(project, key);
    if (!deleted) return gate_.Unavailable(r, deleted.error());
    // A delete that raced in between the read and this call leaves nothing to delete, which is
    // answered as not found.
    if (!*deleted) return gate_.Refuse(r, Kind::kNotFound, "secret not found");
    gate_.Done(r, Kind::kNoContent);
    return {};
  }

  Answer<std::vector<shared::SecretMeta>> ListSecrets(const Caller& caller,
                                                      std::string_view project) override {
    Request r(caller, "list-secrets", project);
    if (auto tooLong = checkNames(r)) return *tooLong;
    auto device = authorizeDevice(r, Action::kList);
    if (!device) return std::unexpected(std::move(device).error());
    auto listing = storage_.ListSecrets(project);
    if (!listing) return gate_.Unavailable(r, listing.error());
    // Reveal follows the fetch, so the names leave only once their line is written.
    if (auto unaudited = gate_.Reveal(r)) return *unaudited;
    std::vector<shared::SecretMeta> list;
    list.reserve(listing->size());
    for (const storage::SecretListing& entry : *listing) {
      list.push_back({.Key = entry.name, .UpdatedAt = FormatRfc3339(FromMillis(entry.updated))});
    }
    return list;
  }

  Answer<shared::RotateKeyResponse> RotateKey(const Caller& caller,
                                              std::string_view project) override {
    Request r(caller, "rotate-key", project);
    // Either the admin token for an existing project or an admin device of the project may rotate.
    if (auto refused = authorizeKeyManagement(r)) return *refused;
    // The new admin setup key is stored through ReplaceAdminKeys in place of the project's admin
    // setup keys.
    auto minted = mintSetupKey(project, kAdminRole, options_.clock());
    if (!minted) return gate_.Unavailable(r, minted.error());
    if (auto unaudited = gate_.Begin(r)) return *unaudited;
    if (auto replaced = storage_.ReplaceAdminKeys(project, minted->second); !replaced) {
      return gate_.Unavailable(r, replaced.error());
    }
    gate_.Done(r, Kind::kOk);
    return shared::RotateKeyResponse{.SetupKey = minted->first};
  }

  Answer<shared::IssueKeyResponse> IssueSetupKey(const Caller& caller, std::string_view project,
                                                 const shared::IssueKeyRequest& request) override {
    Request r(caller, "setup-key", project);
    if (auto refused = authorizeKeyManagement(r)) return *refused;
    // An empty role means writeonly. Roles compare exactly, so "ReadOnly" is refused as unknown.
    std::string_view role = request.Role.empty() ? kWriteOnlyRole : request.Role;
    if (role != kAdminRole && role != kReadOnlyRole && role != kWriteOnlyRole) {
      return gate_.Refuse(r, Kind::kBadRequest,
                    fmt::format("unknown role {} (want admin, readonly or writeonly)",
                                shared::Quote(role)));
    }
    auto minted = mintSetupKey(project, role, options_.clock());
    if (!minted) return gate_.Unavailable(r, minted.error());
    if (auto unaudited = gate_.Begin(r)) return *unaudited;
    if (auto added = storage_.AddSetupKey(minted->second); !added) {
      return gate_.Unavailable(r, added.error());
    }
    gate_.Done(r, Kind::kOk);
    return shared::IssueKeyResponse{
        .Project = std::string(project), .SetupKey = minted->first, .Role = std::string(role)};
  }

  // Operator listings and revocations are delegated to AdminOperations, which was built with this
  // gate, MAC key, project key cache and options.
  Answer<wire::ProjectList> ListProjects(const Caller& caller) override {
    return admin_.ListProjects(caller);
  }
  Answer<wire::DeletedProject> DeleteProject(const Caller& caller,
                                             std::string_view project) override {
    return admin_.DeleteProject(caller, project);
  }
  Answer<wire::DeviceList> ListDevices(const Caller& caller, std::string_view project) override {
    return admin_.ListDevices(caller, project);
  }
  Answer<wire::SetupKeyList> ListSetupKeys(const Caller& caller,
                                           std::string_view project) override {
    return admin_.ListSetupKeys(caller, project);
  }
  Answer<wire::RevokedDevice> RevokeDevice(const Caller& caller,
                                           std::string_view deviceId) override {
    return admin_.RevokeDevice(caller, deviceId);
  }
  Answer<wire::RevokedKey> RevokeSetupKey(const Caller& caller,
                                          const wire::RevokeKeyRequest& request) override {
    return admin_.RevokeSetupKey(caller, request);
  }
  Answer<wire::ServiceStatus> Status(const Caller& caller) override {
    return admin_.Status(caller);
  }

  // An early credential screen for the http layer that uses no storage. It passes a bearer that
  // could be valid and refuses what plainly is not, leaving the full check to the operation.
  Answer<void> ScreenBearer(const Caller& caller, std::string_view route) override {
    Request r(caller, route);
    if (route == "enroll") {
      if (caller.bearer.empty()) return gate_.RefuseCredential(r, "missing setup key");
      // Only the setup key's form is checked here; its hash is checked in Enroll.
      if (SetupKeyIdOf(caller.bearer)) return {};
      return gate_.RefuseCredential(r, "unknown or revoked setup key");
    }
    if (caller.bearer.empty()) return gate_.RefuseCredential(r, "missing bearer credential");
    if (unexpiredClaim(caller.bearer)) return {};
    // The admin token passes only from an address that is not locked.
    if (gate_.IsAdminToken(caller.bearer)) {
      if (auto locked = gate_.LockedOut(r)) return *locked;
      return {};
    }
    // The message depends on the route, so a caller of an admin route is told that it needs the
    // admin token.
    std::string_view refusal = "unknown or expired access token";
    if (route == "create-project") refusal = "creating a project needs the admin token";
    if (AdminOperations::IsAdminRoute(route)) refusal = kNeedsAdminToken;
    return gate_.RefuseCredential(r, std::string(refusal));
  }

  void RecordRefusal(const Caller& caller, std::string_view route, int status) override {
    gate_.RecordRefusal(Request(caller, route), status);
  }

  // Ready when a storage ping succeeds.
  bool Ready() override { return storage_.Ping().has_value(); }

  ServiceCounts Counts() override {
    // Storage failures come from the gate's counter; audit failures come from the log itself.
    return {.storageErrors = gate_.storageErrors(), .auditErrors = audit_.failures()};
  }

 private:
  // The device a read of a secret reads as, from its names and credential alone (no storage).
  Answer<std::string> readerOf(Request& r) {
    if (auto tooLong = checkNames(r)) return *tooLong;
    auto bearer = resolveBearer(r);
    if (!bearer) return std::unexpected(std::move(bearer).error());
    // Secrets are read only through a device, so the admin token is refused here.
    if (std::holds_alternative<AdminToken>(*bearer)) return refuseAdminToken(r);
    return std::get<AccessClaim>(std::move(*bearer)).deviceId;
  }

  // A read of a secret once its device, project and value have been fetched.
  Answer<shared::SecretEntry> answerRead(Request& r, const storage::DeviceSecretRead& read) {
    // Device check first, then existence, so a device without read rights cannot tell a missing
    // secret from a present one.
    if (auto refused = checkDevice(r, read.device, Action::kRead)) return *refused;
    if (!read.secret) return gate_.Refuse(r, Kind::kNotFound, "secret not found");
    if (!read.project) return gate_.Unavailable(r, Error("a secret's project row is missing"));
    auto projectKey = projectKeys_.KeyOf(*read.project);
    if (!projectKey) return gate_.Unavailable(r, projectKey.error());
    // Opened with the project and name from the request, which checkDevice has just matched to the
    // device's project.
    auto value = OpenValue(**projectKey, r.project, r.secret, read.secret->sealed);
    if (!value) return gate_.Unavailable(r, value.error());
    // Reveal comes after opening, so a value that fails to open is answered 503 and never reaches
    // the caller.
    if (auto unaudited = gate_.Reveal(r)) return *unaudited;
    return shared::SecretEntry{.Key = std::string(r.secret), .Value = std::move(*value)};
  }

  // --- refusals ---

  std::unexpected<Refusal> refuseAdminToken(Request& r) {
    return gate_.Refuse(r, Kind::kForbidden,
                  "the admin token does not open secrets; use a device's access token");
  }

  std::optional<std::unexpected<Refusal>> checkLength(const Request& r, std::string_view what,
                                                      std::string_view name) {
    // Exactly kMaxNameBytes passes; one byte more is refused as a bad request.
    if (name.size() <= kMaxNameBytes) return std::nullopt;
    return gate_.Refuse(r, Kind::kBadRequest,
                  fmt::format("{} is longer than {} bytes", what, kMaxNameBytes));
  }

  // An empty secret name passes here; the callers that need one check it themselves.
  std::optional<std::unexpected<Refusal>> checkNames(const Request& r) {
    if (auto tooLong = checkLength(r, "project name", r.project)) return tooLong;
    return checkLength(r, "secret key", r.secret);
  }

  static std::string exists(std::string_view project) {
    return fmt::format("project {} already exists", shared::Quote(project));
  }

  // --- credentials ---

  // The claim of an access token that this server minted and that has not expired.
  std::optional<AccessClaim> unexpiredClaim(std::string_view bearer) {
    auto claim = ReadAccessToken(macKey_, bearer);
    auto now = std::chrono::floor<std::chrono::seconds>(options_.clock());
    // A token is expired from its expiry second on: with expiresAt 70, a clock floored to 70
    // already refuses it.
    if (!claim || now.time_since_epoch().count() >= claim->expiresAt) return std::nullopt;
    return claim;
  }

  // A valid access token of this server, else the admin token; any other text is refused.
  Answer<Bearer> resolveBearer(Request& r) {
    if (r.caller.bearer.empty()) return gate_.RefuseCredential(r, "missing bearer credential");
    // A valid access token is accepted before the lockout check, so a locked address can still use
    // tokens it already holds.
    if (auto claim = unexpiredClaim(r.caller.bearer)) {
      r.actor = claim->deviceId;
      return Bearer(std::move(*claim));
    }
    // The lockout is checked before the admin token is compared, so a locked address gets no
    // further comparisons against it.
    if (auto locked = gate_.LockedOut(r)) return *locked;
    if (gate_.IsAdminToken(r.caller.bearer)) {
      r.actor = kAdminActor;
      return Bearer(AdminToken{});
    }
    // Any other text is a failed credential, counted against the address.
    return gate_.RefuseCredential(r, "unknown or expired access token");
  }

  // The live device of an access token, allowed `action` on the request's project.
  std::optional<std::unexpected<Refusal>> checkDevice(Request& r,
                                                      const std::optional<storage::DeviceRow>& device,
                                                      Action action) {
    // Revoked since the token was minted.
    if (!device) return gate_.RefuseCredential(r, "unknown or expired access token");
    // r.project comes from the request, so a token for one project cannot act on another.
    if (device->project != r.project) {
      return gate_.Refuse(r, Kind::kForbidden, "access token is not valid for this project");
    }
    if (auto what = RoleRefusal(device->role, action)) {
      return gate_.Refuse(r, Kind::kForbidden,
                    fmt::format("a {} device may not {}", device->role, *what));
    }
    return std::nullopt;
  }

  Answer<storage::DeviceRow> authorizeDevice(Request& r, Action action) {
    auto bearer = resolveBearer(r);
    if (!bearer) return std::unexpected(std::move(bearer).error());
    if (std::holds_alternative<AdminToken>(*bearer)) return refuseAdminToken(r);
    // The device is looked up afresh, so a device revoked after its token was minted is refused.
    auto device = storage_.FindDevice(std::get<AccessClaim>(*bearer).deviceId);
    if (!device) return gate_.Unavailable(r, device.error());
    if (auto refused = checkDevice(r, *device, action)) return *refused;
    return std::move(**device);
  }

  // The admin token for an existing project, or an admin device of the project.
  std::optional<std::unexpected<Refusal>> authorizeKeyManagement(Request& r) {
    if (auto tooLong = checkNames(r)) return tooLong;
    auto bearer = resolveBearer(r);
    if (!bearer) return std::unexpected(std::move(bearer).error());
    if (std::holds_alternative<AdminToken>(*bearer)) {
      // Only the admin token needs this existence check; for a device, the project match in
      // checkDevice covers it.
      auto project = storage_.FindProject(r.project);
      if (!project) return gate_.Unavailable(r, project.error());
      if (!*project) return gate_.Refuse(r, Kind::kNotFound, "project not found");
      return std::nullopt;
    }
    auto device = storage_.FindDevice(std::get<AccessClaim>(*bearer).deviceId);
    if (!device) return gate_.Unavailable(r, device.error());
    return checkDevice(r, *device, Action::kManageKeys);
  }

  Answer<storage::DeviceRow> deviceOfRefreshToken(Request& r) {
    if (r.caller.bearer.empty()) return gate_.RefuseCredential(r, "missing refresh token");
    std::optional<storage::DeviceRow> device;
    // A token whose device id cannot be read is refused exactly like a wrong one.
    if (auto id = DeviceIdOfRefreshToken(r.caller.bearer)) {
      auto found = storage_.FindDevice(*id);
      if (!found) return gate_.Unavailable(r, found.error());
      device = std::move(*found);
    }
    if (!device || !ConstantTimeEqual(device->refreshHash,
                                      RefreshTokenHash(macKey_, r.caller.bearer, device->project,
                                                       device->role, device->id))) {
      return gate_.RefuseCredential(r, "unknown or revoked refresh token");
    }
    // The project comes from the device rather than the request; knownProject owns the string that
    // r.project then views, so it must be set first.
    r.knownProject = device->project;
    r.project = r.knownProject;
    r.actor = device->id;
    return std::move(*device);
  }

  Result<std::pair<std::string, storage::SetupKeyRow>> mintSetupKey(std::string_view project,
                                                                    std::string_view role,
                                                                    TimePoint now) {
    // Returns the key's text, shown once to the caller, with the row that stores only its hash
    // bound to project and role.
    TRY_ASSIGN(MintedSetupKey minted, MintSetupKey());
    storage::SetupKeyRow row{.id = minted.id,
                             .project = std::string(project),
                             .role = std::string(role),
                             .hash = SetupKeyHash(macKey_, minted.text, project, role),
                             .created = ToMillis(now)};
    return std::pair{std::move(minted.text), std::move(row)};
  }

  storage::Storage& storage_;
  const SecretKey root_;
  const SecretKey macKey_;
  const std::string rootKeyId_;
  AuditLog& audit_;
  const ServiceOptions options_;
  RequestGate gate_;
  ProjectKeyCache projectKeys_;
  AdminOperations admin_;
};

}  // namespace

Result<std::unique_ptr<Api>> OpenService(storage::Storage& storage, SecretKey rootKey,
                                         AuditLog& audit, ServiceOptions options) {
  // The options are checked before storage is touched.
  if (options.adminToken.empty()) return Fail("an admin token is required");
  if (!options.statusOf) return Fail("the audit log's status mapping is required");
  if (options.adminToken.size() < options.minAdminTokenBytes) {
    return Fail(fmt::format("the admin token must be at least {} bytes long, not {}",
                            options.minAdminTokenBytes, options.adminToken.size()));
  }
  auto loaded = storage.LoadKeys();
  if (!loaded) return Wrap("reading the key record", std::move(loaded).error());
  std::optional<storage::KeyRecord> record = std::move(*loaded);
  // No record yet: a new MAC key is made and sealed under this root key.
  if (!record) {
    TRY_ASSIGN(SecretKey macKey, SecretKey::Random());
    TRY_ASSIGN(storage::KeyRecord fresh, MakeKeyRecord(rootKey, macKey));
    auto stored = storage.InitialiseKeys(fresh);
    if (!stored) return Wrap("storing the key record", std::move(stored).error());
    // False from InitialiseKeys means a record was already stored; that record is loaded and
    // opened below instead of this one.
    if (*stored) {
      return std::unique_ptr<Api>(std::make_unique<Service>(
          storage, std::move(rootKey), std::move(macKey), audit, std::move(options)));
    }
    // Another process initialised it first: use theirs.
    auto again = storage.LoadKeys();
    if (!again) return Wrap("reading the key record", std::move(again).error());
    if (!*again) return Fail("the key record vanished while it was being made");
    record = std::move(*again);
  }
  // OpenKeyRecord refuses a root key other than the one that made the record, so no service is
  // built with mismatched keys.
  TRY_ASSIGN(SecretKey macKey, OpenKeyRecord(rootKey, *record));
  return std::unique_ptr<Api>(std::make_unique<Service>(storage, std::move(rootKey),
                                                        std::move(macKey), audit,
                                                        std::move(options)));
}

}  // namespace tessra::server::service
