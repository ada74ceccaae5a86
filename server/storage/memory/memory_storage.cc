#include "server/storage/memory/memory_storage.h"

#include <mutex>
#include <utility>

#include "server/storage/rewrap_check.h"

namespace tessra::server::storage::memory {

Result<void> MemoryStorage::RequireProject(std::string_view name) const {
  if (!projects_.contains(name)) return Fail("no such project");
  return {};
}

Result<void> MemoryStorage::Ping() { return {}; }

Result<std::optional<KeyRecord>> MemoryStorage::LoadKeys() {
  std::shared_lock lock(mutex_);
  return keys_;
}

Result<bool> MemoryStorage::InitialiseKeys(const KeyRecord& keys) {
  std::unique_lock lock(mutex_);
  if (keys_) return false;
  keys_ = keys;
  return true;
}

Result<void> MemoryStorage::RotateKeys(const Rewrap& rewrap) {
  std::unique_lock lock(mutex_);
  if (!keys_) return Fail("no key record to rotate");
  std::vector<ProjectRow> projects;
  projects.reserve(projects_.size());
  for (const auto& [name, row] : projects_) projects.push_back(row);
  TRY_ASSIGN(auto rewrapped, rewrap(*keys_, projects));
  auto& [next, wrapped] = rewrapped;

  TRY(CheckRewrapCoversProjects(projects, wrapped));
  for (const RewrappedProject& project : wrapped) {
    ProjectRow& row = projects_.find(project.name)->second;
    row.wrappedKey = project.wrappedKey;
    row.rootKeyId = next.rootKeyId;
  }
  keys_ = std::move(next);
  return {};
}

Result<bool> MemoryStorage::CreateProject(const ProjectRow& project, const SetupKeyRow& adminKey) {
  std::unique_lock lock(mutex_);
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
  if (auto it = setupKeys_.find(next.id);
      it != setupKeys_.end() && !(it->second.project == project && it->second.role == "admin")) {
    return Fail("setup key id already taken");
  }
  std::erase_if(setupKeys_, [&](const auto& entry) {
    return entry.second.project == project && entry.second.role == "admin";
  });
  setupKeys_.emplace(next.id, next);
  return {};
}

Result<void> MemoryStorage::TouchSetupKey(std::string_view id, Millis when) {
  std::unique_lock lock(mutex_);
  if (auto it = setupKeys_.find(id); it != setupKeys_.end()) it->second.lastUsed = when;
  return {};
}

Result<void> MemoryStorage::AddDevice(const DeviceRow& device) {
  std::unique_lock lock(mutex_);
  TRY(RequireProject(device.project));
  if (!devices_.emplace(device.id, device).second) return Fail("device id already taken");
  return {};
}

Result<std::optional<DeviceRow>> MemoryStorage::FindDevice(std::string_view id) {
  std::shared_lock lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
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

Result<DeviceSecretRead> MemoryStorage::ReadSecret(std::string_view deviceId,
                                                   std::string_view project,
                                                   std::string_view name) {
  std::shared_lock lock(mutex_);
  DeviceSecretRead read;
  if (auto it = devices_.find(deviceId); it != devices_.end()) read.device = it->second;
  if (auto it = projects_.find(project); it != projects_.end()) read.project = it->second;
  if (auto p = secrets_.find(project); p != secrets_.end()) {
    if (auto it = p->second.find(name); it != p->second.end()) read.secret = it->second;
  }
  return read;
}

Result<void> MemoryStorage::PutSecret(const SecretRow& secret) {
  std::unique_lock lock(mutex_);
  TRY(RequireProject(secret.project));
  auto& names = secrets_[secret.project];
  names.insert_or_assign(secret.name, secret);
  return {};
}

Result<bool> MemoryStorage::DeleteSecret(std::string_view project, std::string_view name) {
  std::unique_lock lock(mutex_);
  auto p = secrets_.find(project);
  if (p == secrets_.end()) return false;
  auto it = p->second.find(name);
  if (it == p->second.end()) return false;
  p->second.erase(it);
  return true;
}

Result<std::vector<SecretListing>> MemoryStorage::ListSecrets(std::string_view project) {
  std::shared_lock lock(mutex_);
  std::vector<SecretListing> listing;
  if (auto p = secrets_.find(project); p != secrets_.end()) {
    listing.reserve(p->second.size());
    for (const auto& [name, row] : p->second) listing.push_back({name, row.updated});
  }
  return listing;
}

}  // namespace tessra::server::storage::memory
