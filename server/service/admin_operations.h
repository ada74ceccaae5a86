// The operator's work on the running service: list and delete projects, list a project's
// devices and setup keys, revoke either, and the service's status. The admin token alone opens
// it; no value, key or token ever leaves through it, and a setup key handed in to be revoked is
// hashed and never repeated.
#pragma once

#include <chrono>
#include <string_view>

#include "server/service/project_key_cache.h"
#include "server/service/request_gate.h"
#include "server/service/secret_key.h"
#include "server/service/service.h"
#include "server/storage/storage.h"

namespace tessra::server::service {

struct ServiceOptions;

// The actions of these operations, as the audit log names them.
inline constexpr std::string_view kListProjectsAction = "list-projects";
inline constexpr std::string_view kDeleteProjectAction = "delete-project";
inline constexpr std::string_view kListDevicesAction = "list-devices";
inline constexpr std::string_view kListSetupKeysAction = "list-setup-keys";
inline constexpr std::string_view kRevokeDeviceAction = "revoke-device";
inline constexpr std::string_view kRevokeSetupKeyAction = "revoke-setup-key";
inline constexpr std::string_view kStatusAction = "status";

// The refusal of every admin request without the admin token.
inline constexpr std::string_view kNeedsAdminToken = "the admin API needs the admin token";

class AdminOperations {
 public:
  // Whether `action` names one of these operations.
  static bool IsAdminRoute(std::string_view action);

  AdminOperations(storage::Storage& storage, RequestGate& gate, const SecretKey& macKey,
                  ProjectKeyCache& projectKeys, const ServiceOptions& options);

  Answer<wire::ProjectList> ListProjects(const Caller& caller);
  Answer<wire::DeletedProject> DeleteProject(const Caller& caller, std::string_view project);
  Answer<wire::DeviceList> ListDevices(const Caller& caller, std::string_view project);
  Answer<wire::SetupKeyList> ListSetupKeys(const Caller& caller, std::string_view project);
  Answer<wire::RevokedDevice> RevokeDevice(const Caller& caller, std::string_view deviceId);
  Answer<wire::RevokedKey> RevokeSetupKey(const Caller& caller,
                                          const wire::RevokeKeyRequest& request);
  Answer<wire::ServiceStatus> Status(const Caller& caller);

 private:
  // The admin token and, for a request naming a project, that project: absent is 404.
  std::optional<Refused> admit(Request& r);
  // The setup key a revocation names by id or by the key itself; absent (or a key whose hash
  // does not match) is 404, with the same words either way.
  Answer<storage::SetupKeyRow> keyToRevoke(Request& r, const wire::RevokeKeyRequest& request);

  storage::Storage& storage_;
  RequestGate& gate_;
  const SecretKey& macKey_;
  ProjectKeyCache& projectKeys_;
  const ServiceOptions& options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace tessra::server::service
