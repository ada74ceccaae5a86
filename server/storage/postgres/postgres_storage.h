// The PostgreSQL backend of `serve --database URL`, for several nodes sharing one database: each
// node keeps no state of its own, so what one node answered every node serves next. Calls run
// on a bounded pool of connections, each bounded by a deadline; when a call misses it its
// connection is closed (never cancelled), and the call fails: a write that failed so may or may
// not have been made. While the database is away every call fails and the pool reconnects by
// itself.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "server/storage/postgres/connection.h"
#include "server/storage/postgres/pool.h"
#include "server/storage/storage.h"

namespace tessra::server::storage::postgres {

struct PostgresOptions {
  std::string conninfo;  // a postgresql:// URL or key=value settings, as the operator gave them
  int connections = 8;   // the pool's bound
  std::chrono::milliseconds deadline{10'000};  // per call
};

class PostgresStorage final : public Storage {
 public:
  PostgresStorage(ConnectParams params, const PostgresOptions& options);

  // Connects (and brings the schema up to date) when needed.
  Result<void> Ping() override;
  std::string_view Kind() const override { return "postgresql"; }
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
  Result<std::vector<DeviceSecretRead>> ReadSecrets(std::span<const SecretLookup> reads) override;
  Result<bool> PutSecret(const SecretRow& secret, std::int64_t maxSecrets) override;
  Result<bool> DeleteSecret(std::string_view project, std::string_view name) override;
  Result<std::vector<SecretListing>> ListSecrets(std::string_view project) override;

  // Names the database for logs and errors ("the PostgreSQL database tessra on db1,db2"); never
  // a password.
  const std::string& description() const { return dataName_; }

  // How many connections the pool holds now.
  int OpenConnections() const { return pool_.open(); }

 private:
  // Runs `body` on a connection of the pool within `limit` (the call deadline when zero); a
  // failure is named after the database.
  template <typename Body>
  std::invoke_result_t<Body&, Connection&, Deadline> Call(
      Body&& body, std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  // The same in one transaction: committed when `body` succeeds, rolled back otherwise.
  template <typename Body>
  std::invoke_result_t<Body&, Connection&, Deadline> InTransaction(
      Body&& body, std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  // `error` as the failure of a call, naming the database once.
  Error Named(Error error) const;
  // Brings the schema up to date on the first connection that reaches the database.
  Result<void> EnsureSchema(Connection& db, Deadline deadline);

  const std::string dataName_;
  const std::chrono::milliseconds deadline_;
  std::mutex schemaMutex_;
  bool schemaReady_ = false;
  Pool pool_;
};

// Fails when libpq cannot be opened, for an address libpq cannot read, and when the database is reachable but its schema is
// newer than this program or cannot be brought up to date. A database that is away is no
// failure: the storage is returned, its calls fail until the database can be reached, and the
// first connection that reaches it brings the schema up to date.
Result<std::unique_ptr<PostgresStorage>> Open(const PostgresOptions& options);

}  // namespace tessra::server::storage::postgres
