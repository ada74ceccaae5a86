// The storage of `tessra-server dev`: everything in maps that live as long as the process, under
// one lock. Reads share the lock; writes hold it alone, so every operation sees a whole state.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "server/storage/storage.h"

namespace tessra::server::storage::memory {

class MemoryStorage final : public Storage {
 public:
  Result<void> Ping() override;
  std::string_view Kind() const override { return "memory"; }
  Result<StorageCounts> Count() override;

  Result<std::optional<KeyRecord>> LoadKeys() override;
  Result<bool> InitialiseKeys(const KeyRecord& keys) override;
  Result<void> RotateKeys(const Rewrap& rewrap) override;

  Result<bool> CreateProject(const ProjectRow& project, const SetupKeyRow& adminKey) override;
  Result<std::optional<ProjectRow>> FindProject(std::string_view name) override;
  Result<std::vector<ProjectSummary>> ListProjects() override;
  Result<std::optional<ProjectSummary>> DeleteProject(std::string_view name) override;

  Result<void> AddSetupKey(const SetupKeyRow& key) override;
  Result<std::optional<SetupKeyRow>> FindSetupKey(std::string_view id) override;
  Result<void> ReplaceAdminKeys(std::string_view project, const SetupKeyRow& next) override;
  Result<void> TouchSetupKey(std::string_view id, Millis when) override;
  Result<std::vector<SetupKeyRow>> ListSetupKeys(std::string_view project) override;
  Result<std::optional<std::vector<std::string>>> RemoveSetupKey(std::string_view id,
                                                                 bool withDevices) override;

  Result<Admission> AddDevice(const DeviceRow& device, std::int64_t maxDevices) override;
  Result<std::optional<DeviceRow>> FindDevice(std::string_view id) override;
  Result<std::vector<DeviceRow>> ListDevices(std::string_view project) override;
  Result<bool> RemoveDevice(std::string_view id) override;
  Result<void> TouchDevice(std::string_view id, Millis when) override;
  Result<std::vector<DeviceRow>> RemoveDevicesIdleSince(Millis cutoff) override;

  Result<DeviceSecretRead> ReadSecret(std::string_view deviceId, std::string_view project,
                                      std::string_view name) override;
  Result<bool> PutSecret(const SecretRow& secret, std::int64_t maxSecrets) override;
  Result<bool> DeleteSecret(std::string_view project, std::string_view name) override;
  Result<std::vector<SecretListing>> ListSecrets(std::string_view project) override;

 private:
  // std::less<> looks up string_views without a copy; std::string orders as unsigned bytes.
  template <typename V>
  using ByName = std::map<std::string, V, std::less<>>;

  // A row that names a project needs the project, as a database's foreign key would.
  Result<void> RequireProject(std::string_view name) const;

  std::shared_mutex mutex_;
  std::optional<KeyRecord> keys_;
  ByName<ProjectRow> projects_;
  ByName<SetupKeyRow> setupKeys_;
  ByName<DeviceRow> devices_;
  ByName<ByName<SecretRow>> secrets_;  // by project, then by name
};

}  // namespace tessra::server::storage::memory
