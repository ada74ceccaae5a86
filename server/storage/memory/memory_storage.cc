/*
 * Keeps every table in maps behind one shared mutex. Reads take a shared lock and writes an
 * exclusive one, so each call sees or makes one consistent state. Result failures here come from
 * rule checks (a missing project, a taken id, no key record) or from the rewrap callback, and the
 * maps are left as they were when a check fails. Rows are copied in and out, so callers never hold
 * references into the maps.
 */
#include "server/storage/memory/memory_storage.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

#include "server/storage/rewrap_check.h"

namespace tessra::server::storage::memory {

namespace {

// Oldest first, then by id: the order of the operator's listings.
template <typename Row>
std::vector<Row> OldestFirst(std::vector<Row> rows) {
  // Ties on creation time are broken by id, so equal timestamps still list in a fixed order.
  std::ranges::sort(rows, [](const Row& a, const Row& b) {
    return std::tie(a.created, a.id) < std::tie(b.created, b.id);
  });
  return rows;
}

}  // namespace

// Called with the mutex already held by the writer that uses it.
Result<void> MemoryStorage::RequireProject(std::string_view name) const {
  if (!projects_.contains(name)) return Fail("no such project");
  return {};
}

// There is nothing to reach, so readiness always succeeds.
Result<void> MemoryStorage::Ping() { return {}; }

Result<StorageCounts> MemoryStorage::Count() {
  std::shared_lock lock(mutex_);
  StorageCounts counts{.projects = std::ssize(projects_), .devices = std::ssize(devices_),
                       .setupKeys = std::ssize(setupKeys_)};
  for (const auto& [project, secrets] : secrets_) counts.secrets += std::ssize(secrets);
  return counts;
}

Result<std::optional<KeyRecord>> MemoryStorage::LoadKeys() {
  std::shared_lock lock(mutex_);
  return keys_;
}

Result<bool> MemoryStorage::InitialiseKeys(const KeyRecord& keys) {
  std::unique_lock lock(mutex_);
  // false leaves an existing record untouched, so a second initialisation cannot replace the keys
  // in use.
  if (keys_) return false;
  keys_ = keys;
  return true;
}

Result<void> MemoryStorage::RotateKeys(const Rewrap& rewrap) {
  std::unique_lock lock(mutex_);
  if (!keys_) return Fail("no key record to rotate");
  std::vector<ProjectRow> projects;
  projects.reserve(projects_.size());
  // Rows are copied so the callback works on a snapshot. The maps change only after RunRewrap
  // succeeds.
  for (const auto& [name, row] : projects_) projects.push_back(row);
  std::optional<Error> refused;  // nothing to undo here: the failure goes back as it is
  TRY_ASSIGN(auto rewrapped, RunRewrap(rewrap, *keys_, projects, refused));
  auto& [next, wrapped] = rewrapped;
  for (const RewrappedProject& project : wrapped) {
    // Names come from the snapshot taken under this same exclusive lock, so each lookup finds its
    // row.
    ProjectRow& row = projects_.find(project.name)->second;
    row.wrappedKey = project.wrappedKey;
    row.rootKeyId = next.rootKeyId;
  }
  // Replaced last, after every project row points at the new root key id.
  keys_ = std::move(next);
  return {};
}

Result<bool> MemoryStorage::CreateProject(const ProjectRow& project, const SetupKeyRow& adminKey) {
  std::unique_lock lock(mutex_);
  // A taken name is an ordinary false answer. A taken setup-key id is a failure, and in that case
  // neither row is inserted.
  if (projects_.contains(project.name)) return false;
  if (setupKeys_.contains(adminKey.id)) return Fail("setup key id already taken");
  projects_.emplace(project.name, project);
  setupKeys_.emplace(adminKey.id, adminKey);
  return true;
}

Result<std::optional<ProjectRow>> MemoryStorage::FindProject(std::string_view name) {
  std::shared_lock lock(mutex_);
  auto it = projects_.find(name);
  if (it == projects_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<ProjectSummary>> MemoryStorage::ListProjects() {
  std::shared_lock lock(mutex_);
  ByName<ProjectSummary> byName;
  for (const auto& [name, row] : projects_) {
    byName.emplace(name, ProjectSummary{.name = name, .created = row.created});
  }
  // Every row names an existing project (RequireProject), so each finds its summary.
  for (const auto& [project, secrets] : secrets_) {
    byName.find(project)->second.secrets = std::ssize(secrets);
  }
  for (const auto& [id, row] : devices_) ++byName.find(row.project)->second.devices;
  for (const auto& [id, row] : setupKeys_) ++byName.find(row.project)->second.setupKeys;
  std::vector<ProjectSummary> summaries;
  summaries.reserve(byName.size());
  for (auto& [name, summary] : byName) summaries.push_back(std::move(summary));
  return summaries;
}

Result<std::optional<ProjectSummary>> MemoryStorage::DeleteProject(std::string_view name) {
  std::unique_lock lock(mutex_);
  auto project = projects_.find(name);
  if (project == projects_.end()) return std::nullopt;
  // Copied before the erases, while the iterator is still valid.
  ProjectSummary removed{.name = project->first, .created = project->second.created};
  if (auto secrets = secrets_.find(name); secrets != secrets_.end()) {
    removed.secrets = std::ssize(secrets->second);
    secrets_.erase(secrets);
  }
  // erase_if returns how many entries it removed, which becomes the summary's device count.
  removed.devices = std::erase_if(
      devices_, [&](const auto& entry) { return entry.second.project == name; });
  removed.setupKeys = std::erase_if(
      setupKeys_, [&](const auto& entry) { return entry.second.project == name; });
  projects_.erase(project);
  return removed;
}

Result<void> MemoryStorage::AddSetupKey(const SetupKeyRow& key) {
  std::unique_lock lock(mutex_);
  TRY(RequireProject(key.project));
  if (!setupKeys_.emplace(key.id, key).second) return Fail("setup key id already taken");
  return {};
}

Result<std::optional<SetupKeyRow>> MemoryStorage::FindSetupKey(std::string_view id) {
  std::shared_lock lock(mutex_);
  auto it = setupKeys_.find(id);
  if (it == setupKeys_.end()) return std::nullopt;
  return it->second;
}

Result<void> MemoryStorage::ReplaceAdminKeys(std::string_view project, const SetupKeyRow& next) {
  std::unique_lock lock(mutex_);
  TRY(RequireProject(project));
  // An id already held by this project's own admin key may be reused, because that key is erased
  // below. For example, re-issuing admin key k1 for project p succeeds, while reusing a member
  // key's id fails.
  if (auto it = setupKeys_.find(next.id);
      it != setupKeys_.end() && !(it->second.project == project && it->second.role == "admin")) {
    return Fail("setup key id already taken");
  }
  std::erase_if(setupKeys_, [&](const auto& entry) {
    return entry.second.project == project && entry.second.role == "admin";
  });
  // The erase must come first, or emplace would keep the old row when the id is reused.
  setupKeys_.emplace(next.id, next);
  return {};
}

Result<void> MemoryStorage::TouchSetupKey(std::string_view id, Millis when) {
  std::unique_lock lock(mutex_);
  // An unknown id is not an error: the key may have been removed since it was used.
  if (auto it = setupKeys_.find(id); it != setupKeys_.end()) it->second.lastUsed = when;
  return {};
}

Result<std::vector<SetupKeyRow>> MemoryStorage::ListSetupKeys(std::string_view project) {
  std::shared_lock lock(mutex_);
  std::vector<SetupKeyRow> keys;
  for (const auto& [id, row] : setupKeys_) {
    if (row.project == project) keys.push_back(row);
  }
  return OldestFirst(std::move(keys));
}

Result<std::optional<std::vector<std::string>>> MemoryStorage::RemoveSetupKey(std::string_view id,
                                                                             bool withDevices) {
  std::unique_lock lock(mutex_);
  auto it = setupKeys_.find(id);
  if (it == setupKeys_.end()) return std::nullopt;
  setupKeys_.erase(it);
  std::vector<std::string> removed;  // in the map's order: by id, byte by byte
  if (withDevices) {
    // Only devices enrolled through this key are removed, and their ids are returned. With
    // withDevices false the devices stay.
    std::erase_if(devices_, [&](const auto& entry) {
      if (entry.second.setupKeyId != id) return false;
      removed.push_back(entry.first);
      return true;
    });
  }
  return removed;
}

Result<Admission> MemoryStorage::AddDevice(const DeviceRow& device, std::int64_t maxDevices) {
  std::unique_lock lock(mutex_);
  // A device with an empty setupKeyId skips the key check. A device whose key has been removed
  // meanwhile is refused before any limit is counted.
  if (!device.setupKeyId.empty() && !setupKeys_.contains(device.setupKeyId)) {
    return Admission::kKeyRevoked;
  }
  // Counts the project's devices by scanning every device under the exclusive lock. For example,
  // with maxDevices 5 and 5 held, the sixth is refused with kProjectFull.
  const auto held = std::ranges::count_if(
      devices_, [&](const auto& entry) { return entry.second.project == device.project; });
  if (held >= maxDevices) return Admission::kProjectFull;
  TRY(RequireProject(device.project));
  if (!devices_.emplace(device.id, device).second) return Fail("device id already taken");
  return Admission::kAdded;
}

Result<std::optional<DeviceRow>> MemoryStorage::FindDevice(std::string_view id) {
  std::shared_lock lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<DeviceRow>> MemoryStorage::ListDevices(std::string_view project) {
  std::shared_lock lock(mutex_);
  std::vector<DeviceRow> devices;
  for (const auto& [id, row] : devices_) {
    if (row.project == project) devices.push_back(row);
  }
  return OldestFirst(std::move(devices));
}

Result<bool> MemoryStorage::RemoveDevice(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  devices_.erase(it);
  return true;
}

Result<void> MemoryStorage::TouchDevice(std::string_view id, Millis when) {
  std::unique_lock lock(mutex_);
  if (auto it = devices_.find(id); it != devices_.end()) it->second.lastUsed = when;
  return {};
}

Result<std::vector<DeviceRow>> MemoryStorage::RemoveDevicesIdleSince(Millis cutoff) {
  std::unique_lock lock(mutex_);
  std::vector<DeviceRow> removed;
  std::erase_if(devices_, [&](const auto& entry) {
    // Devices whose LastActivity is at or after the cutoff stay. Those removed are returned whole.
    if (LastActivity(entry.second) >= cutoff) return false;
    removed.push_back(entry.second);
    return true;
  });
  return removed;
}

Result<DeviceSecretRead> MemoryStorage::ReadSecret(std::string_view deviceId,
                                                   std::string_view project,
                                                   std::string_view name) {
  std::shared_lock lock(mutex_);
  DeviceSecretRead read;
  // Each of the device, the project and the secret is filled only when found, so the caller can
  // tell which one is missing.
  if (auto it = devices_.find(deviceId); it != devices_.end()) read.device = it->second;
  if (auto it = projects_.find(project); it != projects_.end()) read.project = it->second;
  if (auto p = secrets_.find(project); p != secrets_.end()) {
    if (auto it = p->second.find(name); it != p->second.end()) read.secret = it->second;
  }
  return read;
}

Result<bool> MemoryStorage::PutSecret(const SecretRow& secret, std::int64_t maxSecrets) {
  std::unique_lock lock(mutex_);
  auto project = secrets_.find(secret.project);
  // The project's current secret count, or 0 when it has none yet.
  const std::int64_t held = project == secrets_.end() ? 0 : project->second.size();
  if (project != secrets_.end()) {
    // Replacing an existing name is not limited by maxSecrets. With maxSecrets 3 and 3 held, a new
    // name returns false while an existing name is overwritten.
    if (auto it = project->second.find(secret.name); it != project->second.end()) {
      it->second = secret;
      return true;
    }
  }
  if (held >= maxSecrets) return false;
  TRY(RequireProject(secret.project));
  // operator[] creates the project's map on its first secret.
  secrets_[secret.project].emplace(secret.name, secret);
  return true;
}

Result<bool> MemoryStorage::DeleteSecret(std::string_view project, std::string_view name) {
  std::unique_lock lock(mutex_);
  auto p = secrets_.find(project);
  if (p == secrets_.end()) return false;
  auto it = p->second.find(name);
  // After the last secret is erased, the project's map entry remains, empty. Listings and counts
  // then read 0 for it.
  if (it == p->second.end()) return false;
  p->second.erase(it);
  return true;
}

Result<std::vector<SecretListing>> MemoryStorage::ListSecrets(std::string_view project) {
  std::shared_lock lock(mutex_);
  std::vector<SecretListing> listing;
  if (auto p = secrets_.find(project); p != secrets_.end()) {
    listing.reserve(p->second.size());
    // Only names and update times are listed. Values never leave through this call.
    for (const auto& [name, row] : p->second) listing.push_back({name, row.updated});
  }
  return listing;
}

}  // namespace tessra::server::storage::memory
