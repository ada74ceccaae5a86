/*
 * Runs each admin operation in one order: build a Request naming the action, let admit check the
 * admin token and any named project, use storage, and have the RequestGate record the request
 * before anything is returned or changed. Listings read storage first, then call Reveal before
 * building the answer. Changes call Begin before the storage write and Done after it, so the audit
 * holds both ends. Any refusal, storage error or answer from the gate ends the operation with that
 * answer. Storage rows become wire types here, with times given as RFC 3339 text.
 */
#include "server/service/admin_operations.h"

#include <map>
#include <utility>

#include "server/service/credentials.h"
#include "server/service/crypto.h"
#include "server/service/secrets_service.h"
#include "server/service/timestamp.h"

namespace tessra::server::service {
namespace {

using Kind = Refusal::Kind;


// Zero stands for a time never set, so a device or key not yet used lists its last use as an empty
// string; any other value is milliseconds since the epoch.
std::string Listed(storage::Millis millis) {
  if (millis == 0) return "";
  return FormatRfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
}

// The setup key that enrolled the device is given by its id only.
wire::DeviceInfo DeviceInfoOf(const storage::DeviceRow& row) {
  return {.id = row.id,
          .name = row.name,
          .role = row.role,
          .created = Listed(row.created),
          .lastUsed = Listed(row.lastUsed),
          .setupKey = row.setupKeyId};
}

}  // namespace

// A linear match on the seven action names; an operation added to this class is not an admin route
// until its name is listed here.
bool AdminOperations::IsAdminRoute(std::string_view action) {
  for (std::string_view name :
       {kListProjectsAction, kDeleteProjectAction, kListDevicesAction, kListSetupKeysAction,
        kRevokeDeviceAction, kRevokeSetupKeyAction, kStatusAction}) {
    if (action == name) return true;
  }
  return false;
}

AdminOperations::AdminOperations(storage::Storage& storage, RequestGate& gate,
                                 const SecretKey& macKey, ProjectKeyCache& projectKeys,
                                 const ServiceOptions& options)
    : storage_(storage),
      gate_(gate),
      macKey_(macKey),
      projectKeys_(projectKeys),
      options_(options) {}

std::optional<Refused> AdminOperations::admit(Request& r) {
  // A device's own token is a good credential, not a failed one: refused without counting.
  if (ReadAccessToken(macKey_, r.caller.bearer)) {
    return gate_.Refuse(r, Kind::kForbidden, std::string(kNeedsAdminToken));
  }
  if (auto refused = gate_.RequireAdmin(r, std::string(kNeedsAdminToken))) return refused;
  // A request naming no project, such as listing all projects or a revocation before its target is
  // found, skips the project check.
  if (r.project.empty()) return std::nullopt;
  auto project = storage_.FindProject(r.project);
  if (!project) return gate_.Unavailable(r, project.error());
  // Checking here makes a listing of an unknown project a 404 rather than an empty list.
  if (!*project) return gate_.Refuse(r, Kind::kNotFound, "project not found");
  return std::nullopt;
}

Answer<wire::ProjectList> AdminOperations::ListProjects(const Caller& caller) {
  Request r(caller, kListProjectsAction);
  if (auto refused = admit(r)) return *refused;
  auto projects = storage_.ListProjects();
  if (!projects) return gate_.Unavailable(r, projects.error());
  // Reveal comes after the read and before the answer is built, so nothing is returned unless the
  // gate accepts the listing.
  if (auto unaudited = gate_.Reveal(r)) return *unaudited;
  wire::ProjectList list;
  list.projects.reserve(projects->size());
  for (const storage::ProjectSummary& p : *projects) {
    list.projects.push_back({.name = p.name,
                             .created = Listed(p.created),
                             .secrets = p.secrets,
                             .devices = p.devices,
                             .setupKeys = p.setupKeys});
  }
  return list;
}

Answer<wire::DeletedProject> AdminOperations::DeleteProject(const Caller& caller,
                                                            std::string_view project) {
  Request r(caller, kDeleteProjectAction, project);
  if (auto refused = admit(r)) return *refused;
  // Begin is recorded before the deletion, so a delete that the audit cannot record never happens.
  if (auto unaudited = gate_.Begin(r)) return *unaudited;
  auto deleted = storage_.DeleteProject(project);
  if (!deleted) return gate_.Unavailable(r, deleted.error());
  // Deleted by another request since it was found.
  if (!*deleted) return gate_.Refuse(r, Kind::kNotFound, "project not found");
  // Drops whatever the cache holds under this name, so a project later made with the same name
  // starts without it.
  projectKeys_.Forget(project);
  gate_.Done(r, Kind::kOk);
  return wire::DeletedProject{.project = std::string(project),
                              .secrets = (*deleted)->secrets,
                              .devices = (*deleted)->devices,
                              .setupKeys = (*deleted)->setupKeys};
}

Answer<wire::DeviceList> AdminOperations::ListDevices(const Caller& caller,
                                                      std::string_view project) {
  Request r(caller, kListDevicesAction, project);
  if (auto refused = admit(r)) return *refused;
  auto devices = storage_.ListDevices(project);
  if (!devices) return gate_.Unavailable(r, devices.error());
  if (auto unaudited = gate_.Reveal(r)) return *unaudited;
  wire::DeviceList list;
  list.devices.reserve(devices->size());
  for (const storage::DeviceRow& device : *devices) list.devices.push_back(DeviceInfoOf(device));
  return list;
}

Answer<wire::SetupKeyList> AdminOperations::ListSetupKeys(const Caller& caller,
                                                          std::string_view project) {
  Request r(caller, kListSetupKeysAction, project);
  if (auto refused = admit(r)) return *refused;
  auto keys = storage_.ListSetupKeys(project);
  if (!keys) return gate_.Unavailable(r, keys.error());
  auto devices = storage_.ListDevices(project);
  if (!devices) return gate_.Unavailable(r, devices.error());
  // Device ids grouped by the setup key that enrolled them. The keys are views into the device
  // rows, which live until the function returns; devices with no setup key id are left out.
  std::map<std::string_view, std::vector<std::string>> enrolled;
  for (const storage::DeviceRow& device : *devices) {
    if (!device.setupKeyId.empty()) enrolled[device.setupKeyId].push_back(device.id);
  }
  if (auto unaudited = gate_.Reveal(r)) return *unaudited;
  wire::SetupKeyList list;
  list.setupKeys.reserve(keys->size());
  for (const storage::SetupKeyRow& key : *keys) {
    // A key that enrolled nothing gets an empty list.
    auto mine = enrolled.find(key.id);
    list.setupKeys.push_back(
        {.id = key.id,
         .role = key.role,
         .created = Listed(key.created),
         .lastUsed = Listed(key.lastUsed),
         .devices = mine == enrolled.end() ? std::vector<std::string>{} : mine->second});
  }
  return list;
}

Answer<wire::RevokedDevice> AdminOperations::RevokeDevice(const Caller& caller,
                                                          std::string_view deviceId) {
  // The request names no project yet, so admit checks only the token; the project is learned from
  // the device.
  Request r(caller, kRevokeDeviceAction);
  if (auto refused = admit(r)) return *refused;
  auto device = storage_.FindDevice(deviceId);
  if (!device) return gate_.Unavailable(r, device.error());
  // The argument is not repeated: an operator may have pasted a credential by mistake.
  if (!*device) return gate_.Refuse(r, Kind::kNotFound, "no such device");
  // Project and target come from the stored row, so the begin and done lines name the device and
  // its project; before this point the request carries no target.
  r.knownProject = (*device)->project;
  r.project = r.knownProject;
  r.target = (*device)->id;
  if (auto unaudited = gate_.Begin(r)) return *unaudited;
  auto removed = storage_.RemoveDevice(r.target);
  if (!removed) return gate_.Unavailable(r, removed.error());
  // Revoked by another request since it was found: this one removed nothing.
  if (!*removed) return gate_.Refuse(r, Kind::kNotFound, "no such device");
  gate_.Done(r, Kind::kOk);
  return wire::RevokedDevice{.device = r.target, .project = r.knownProject};
}

Answer<storage::SetupKeyRow> AdminOperations::keyToRevoke(Request& r,
                                                          const wire::RevokeKeyRequest& request) {
  // Both empty or both given is a bad request: exactly one way of naming the key is accepted.
  if (request.id.empty() == request.key.empty()) {
    return gate_.Refuse(r, Kind::kBadRequest, "give either the setup key's id or the key itself");
  }
  std::optional<std::string> id = request.key.empty() ? std::optional(request.id)
                                                      : SetupKeyIdOf(request.key);
  std::optional<storage::SetupKeyRow> key;
  if (id) {
    auto found = storage_.FindSetupKey(*id);
    if (!found) return gate_.Unavailable(r, found.error());
    key = std::move(*found);
  }
  // A key handed in whole counts only when it is the key itself, not just its id.
  if (key && !request.key.empty() &&
      !ConstantTimeEqual(key->hash, SetupKeyHash(macKey_, request.key, key->project, key->role))) {
    key.reset();
  }
  if (!key) return gate_.Refuse(r, Kind::kNotFound, "no such setup key");
  return std::move(*key);
}

Answer<wire::RevokedKey> AdminOperations::RevokeSetupKey(const Caller& caller,
                                                         const wire::RevokeKeyRequest& request) {
  Request r(caller, kRevokeSetupKeyAction);
  if (auto refused = admit(r)) return *refused;
  auto key = keyToRevoke(r, request);
  // The refusal was already made through the gate inside keyToRevoke and is passed on unchanged.
  if (!key) return std::unexpected(std::move(key).error());
  r.knownProject = key->project;
  r.project = r.knownProject;
  r.target = key->id;
  if (auto unaudited = gate_.Begin(r)) return *unaudited;
  // With withDevices, the devices this key enrolled are removed too and their ids come back;
  // otherwise the list is empty and the devices stay.
  auto removed = storage_.RemoveSetupKey(key->id, request.withDevices);
  if (!removed) return gate_.Unavailable(r, removed.error());
  if (!*removed) return gate_.Refuse(r, Kind::kNotFound, "no such setup key");
  gate_.Done(r, Kind::kOk);
  return wire::RevokedKey{
      .setupKey = key->id, .project = key->project, .devices = std::move(**removed)};
}

Answer<wire::ServiceStatus> AdminOperations::Status(const Caller& caller) {
  Request r(caller, kStatusAction);
  if (auto refused = admit(r)) return *refused;
  // Counted, so the storage answers: no separate ping.
  auto counts = storage_.Count();
  if (!counts) return gate_.Unavailable(r, counts.error());
  if (auto unaudited = gate_.Reveal(r)) return *unaudited;
  // Uptime counts from this object's construction on the steady clock and is truncated to whole
  // seconds.
  auto uptime = std::chrono::steady_clock::now() - started_;
  // ready is true whenever Count has answered.
  return wire::ServiceStatus{
      .version = options_.version,
      .storage = std::string(storage_.Kind()),
      .ready = true,
      .uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(uptime).count(),
      .projects = counts->projects,
      .secrets = counts->secrets,
      .devices = counts->devices,
      .setupKeys = counts->setupKeys};
}

}  // namespace tessra::server::service
