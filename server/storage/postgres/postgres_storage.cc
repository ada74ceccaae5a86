#include "server/storage/postgres/postgres_storage.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "server/storage/postgres/migrate.h"
#include "server/storage/postgres/schema.h"
#include "server/storage/rewrap_check.h"

namespace tessra::server::storage::postgres {
namespace {

// A rotation is an operator's command, not a request: it rewraps every project, one statement
// each, so it is given more time than a request has.
constexpr std::chrono::minutes kRotationDeadline{5};

constexpr Query kBegin{0, "BEGIN"};
constexpr Query kCommit{1, "COMMIT"};
constexpr Query kRollback{2, "ROLLBACK"};

constexpr Query kPing{3, "SELECT number FROM tessra_schema"};

constexpr Query kLoadKeys{4, "SELECT root_key_id, key_check, wrapped_mac_key FROM key_record"};
// Taken by a rotation, so that no project is created meanwhile under the old root key.
constexpr Query kLoadKeysForUpdate{
    5, "SELECT root_key_id, key_check, wrapped_mac_key FROM key_record FOR UPDATE"};
// Taken by a project's creation, so that it waits for a rotation under way and then sees its
// outcome.
constexpr Query kRootKeyIdForShare{6, "SELECT root_key_id FROM key_record FOR SHARE"};
constexpr Query kInsertKeys{
    7,
    "INSERT INTO key_record (only_row, root_key_id, key_check, wrapped_mac_key) "
    "VALUES (1, $1, $2, $3) ON CONFLICT DO NOTHING"};
constexpr Query kUpdateKeys{
    8, "UPDATE key_record SET root_key_id = $1, key_check = $2, wrapped_mac_key = $3"};

constexpr Query kAllProjects{
    9, "SELECT name, wrapped_key, root_key_id, created FROM projects ORDER BY name"};
constexpr Query kFindProject{
    10, "SELECT name, wrapped_key, root_key_id, created FROM projects WHERE name = $1"};
constexpr Query kInsertProject{
    11,
    "INSERT INTO projects (name, wrapped_key, root_key_id, created) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT DO NOTHING"};
constexpr Query kRewrapProject{
    12, "UPDATE projects SET wrapped_key = $2, root_key_id = $3 WHERE name = $1"};

constexpr Query kInsertSetupKey{
    13,
    "INSERT INTO setup_keys (id, project, role, hash, created, last_used) "
    "VALUES ($1, $2, $3, $4, $5, $6)"};
constexpr Query kFindSetupKey{
    14, "SELECT id, project, role, hash, created, last_used FROM setup_keys WHERE id = $1"};
constexpr Query kDeleteAdminKeys{
    15, "DELETE FROM setup_keys WHERE project = $1 AND role = 'admin'::bytea"};
constexpr Query kTouchSetupKey{16, "UPDATE setup_keys SET last_used = $2 WHERE id = $1"};

constexpr Query kInsertDevice{
    17,
    "INSERT INTO devices (id, project, role, name, refresh_hash, created, last_used, "
    "setup_key_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"};
constexpr Query kFindDevice{
    18,
    "SELECT id, project, role, name, refresh_hash, created, last_used, setup_key_id "
    "FROM devices WHERE id = $1"};
constexpr Query kDeleteDevice{19, "DELETE FROM devices WHERE id = $1"};
constexpr Query kTouchDevice{20, "UPDATE devices SET last_used = $2 WHERE id = $1"};

// One statement, so that the device, the project and the secret come from one snapshot in one
// round trip.
constexpr Query kReadSecret{
    21,
    "SELECT d.id, d.project, d.role, d.name, d.refresh_hash, d.created, d.last_used, "
    "d.setup_key_id, "
    "p.name, p.wrapped_key, p.root_key_id, p.created, "
    "s.sealed, s.updated "
    "FROM (SELECT $1::bytea AS device_id, $2::bytea AS project, $3::bytea AS name) AS q "
    "LEFT JOIN devices AS d ON d.id = q.device_id "
    "LEFT JOIN projects AS p ON p.name = q.project "
    "LEFT JOIN secrets AS s ON s.project = q.project AND s.name = q.name"};
constexpr Query kPutSecret{
    22,
    "INSERT INTO secrets (project, name, sealed, updated) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (project, name) DO UPDATE SET sealed = excluded.sealed, "
    "updated = excluded.updated"};
constexpr Query kDeleteSecret{23, "DELETE FROM secrets WHERE project = $1 AND name = $2"};
constexpr Query kListSecrets{
    24, "SELECT name, updated FROM secrets WHERE project = $1 ORDER BY name"};

constexpr Query kListSetupKeys{
    25,
    "SELECT id, project, role, hash, created, last_used FROM setup_keys WHERE project = $1 "
    "ORDER BY created, id"};
constexpr Query kDeleteSetupKey{26, "DELETE FROM setup_keys WHERE id = $1"};
constexpr Query kListDevices{
    27,
    "SELECT id, project, role, name, refresh_hash, created, last_used, setup_key_id "
    "FROM devices WHERE project = $1 ORDER BY created, id"};
// The WHERE clause is evaluated again on a row that a concurrent touch changed, so a device
// touched meanwhile is kept.
constexpr Query kDeleteIdleDevices{
    28,
    "DELETE FROM devices "
    "WHERE (CASE WHEN last_used <> 0 THEN last_used ELSE created END) < $1 "
    "RETURNING id, project, role, name, refresh_hash, created, last_used, setup_key_id"};
// Held until the end of the transaction by whoever counts a project's rows before adding one,
// on every node, so that no two additions fill the same last place. It does not hold off the
// key-share lock that any insert of the project's rows takes on it (a setup key, say).
constexpr Query kLockProject{29, "SELECT 1 FROM projects WHERE name = $1 FOR NO KEY UPDATE"};
constexpr Query kCountDevices{30, "SELECT count(*) FROM devices WHERE project = $1"};
constexpr Query kCountSecrets{31, "SELECT count(*) FROM secrets WHERE project = $1"};
constexpr Query kReplaceSecret{
    32, "UPDATE secrets SET sealed = $3, updated = $4 WHERE project = $1 AND name = $2"};
// One statement, so that the counts come from one snapshot.
constexpr Query kCountAll{
    33,
    "SELECT (SELECT count(*) FROM projects), (SELECT count(*) FROM secrets), "
    "(SELECT count(*) FROM devices), (SELECT count(*) FROM setup_keys)"};
// Each count comes from its table's index on the project.
constexpr Query kListProjects{
    34,
    "SELECT p.name, p.created, "
    "(SELECT count(*) FROM secrets AS s WHERE s.project = p.name), "
    "(SELECT count(*) FROM devices AS d WHERE d.project = p.name), "
    "(SELECT count(*) FROM setup_keys AS k WHERE k.project = p.name) "
    "FROM projects AS p ORDER BY p.name"};
// Taken by a project's deletion before anything else. It holds off kLockProject, so an
// enrollment or a new secret on any node waits and then finds no project, and also the key-share
// lock of every other insert that names the project (a setup key), which would otherwise slip
// a row in between the deletes.
constexpr Query kLockProjectForDelete{
    35, "SELECT name, created FROM projects WHERE name = $1 FOR UPDATE"};
constexpr Query kDeleteProjectSecrets{36, "DELETE FROM secrets WHERE project = $1"};
constexpr Query kDeleteProjectDevices{37, "DELETE FROM devices WHERE project = $1"};
constexpr Query kDeleteProjectSetupKeys{38, "DELETE FROM setup_keys WHERE project = $1"};
constexpr Query kDeleteProject{39, "DELETE FROM projects WHERE name = $1"};
constexpr Query kDeleteDevicesOfSetupKey{
    40, "DELETE FROM devices WHERE setup_key_id = $1 RETURNING id"};
// Held until the end of the transaction by an enrollment, after kLockProject. The key's
// deletion waits for it and then, in its next statement, sees the device and removes it with
// the others; a deletion under way holds it off until it commits, and then the key is gone.
// Touching the key's last use does not conflict with it.
constexpr Query kShareSetupKey{41, "SELECT 1 FROM setup_keys WHERE id = $1 FOR KEY SHARE"};

ProjectRow ProjectAt(const Rows& rows, int row, int first) {
  return {.name = rows.Bytes(row, first), .wrappedKey = rows.Bytes(row, first + 1),
          .rootKeyId = rows.Bytes(row, first + 2), .created = rows.Int(row, first + 3)};
}

DeviceRow DeviceAt(const Rows& rows, int row, int first) {
  return {.id = rows.Bytes(row, first), .project = rows.Bytes(row, first + 1),
          .role = rows.Bytes(row, first + 2), .name = rows.Bytes(row, first + 3),
          .refreshHash = rows.Bytes(row, first + 4), .created = rows.Int(row, first + 5),
          .lastUsed = rows.Int(row, first + 6), .setupKeyId = rows.Bytes(row, first + 7)};
}

std::vector<DeviceRow> DevicesIn(const Rows& rows) {
  std::vector<DeviceRow> devices;
  devices.reserve(static_cast<std::size_t>(rows.size()));
  for (int row = 0; row < rows.size(); ++row) devices.push_back(DeviceAt(rows, row, 0));
  return devices;
}

SetupKeyRow SetupKeyAt(const Rows& rows, int row) {
  return {.id = rows.Bytes(row, 0), .project = rows.Bytes(row, 1), .role = rows.Bytes(row, 2),
          .hash = rows.Bytes(row, 3), .created = rows.Int(row, 4), .lastUsed = rows.Int(row, 5)};
}

// The row that `query` yields for `key`, made by `at`, or none when it yields none.
template <typename At>
auto FindRow(Connection& db, const Query& query, std::string_view key, Deadline deadline, At at)
    -> Result<std::optional<std::invoke_result_t<At&, const Rows&>>> {
  Params params;
  params.Add(key);
  TRY_ASSIGN(Rows rows, db.Run(query, params, deadline));
  if (rows.size() == 0) return std::nullopt;
  return at(rows);
}

// Within a transaction: locks the project's row until the end of the transaction
// (kLockProject); whether there is one.
Result<bool> LockProject(Connection& db, std::string_view project, Deadline deadline) {
  Params params;
  params.Add(project);
  TRY_ASSIGN(Rows locked, db.Run(kLockProject, params, deadline));
  return locked.size() != 0;
}

// Within a transaction, after LockProject: whether `project` has room for one more row by
// `count`. A full project answers false even when it does not exist (a limit of 0); with room,
// a missing project is a failure.
Result<bool> HasRoom(Connection& db, const Query& count, std::string_view project, bool exists,
                     std::int64_t limit, Deadline deadline) {
  Params params;
  params.Add(project);
  TRY_ASSIGN(Rows counted, db.Run(count, params, deadline));
  if (counted.Int(0, 0) >= limit) return false;
  if (!exists) return Fail("no such project");
  return true;
}

std::optional<KeyRecord> KeysIn(const Rows& rows) {
  if (rows.size() == 0) return std::nullopt;
  return KeyRecord{.rootKeyId = rows.Bytes(0, 0), .keyCheck = rows.Bytes(0, 1),
                   .wrappedMacKey = rows.Bytes(0, 2)};
}

Result<void> InsertSetupKey(Connection& db, const SetupKeyRow& key, Deadline deadline) {
  Params params;
  params.Add(key.id).Add(key.project).Add(key.role).Add(key.hash).Add(key.created).Add(
      key.lastUsed);
  TRY(db.Run(kInsertSetupKey, params, deadline));
  return {};
}

// A statement whose rows the caller does not need.
Result<void> RunOnly(Connection& db, const Query& query, const Params& params,
                     Deadline deadline) {
  TRY(db.Run(query, params, deadline));
  return {};
}

// The columns of one kReadSecret answer.
DeviceSecretRead ReadIn(const Rows& rows, std::string_view project, std::string_view name) {
  DeviceSecretRead found;
  if (rows.size() == 0) return found;  // the outer query always yields its one row
  if (!rows.IsNull(0, 0)) found.device = DeviceAt(rows, 0, 0);
  if (!rows.IsNull(0, 8)) found.project = ProjectAt(rows, 0, 8);
  if (!rows.IsNull(0, 12)) {
    found.secret = SecretRow{.project = std::string(project), .name = std::string(name),
                             .sealed = rows.Bytes(0, 12), .updated = rows.Int(0, 13)};
  }
  return found;
}

}  // namespace

PostgresStorage::PostgresStorage(ConnectParams params, const PostgresOptions& options)
    : dataName_(params.description),
      deadline_(options.deadline),
      pool_(std::move(params), options.connections,
            [this](Connection& db, Deadline deadline) { return EnsureSchema(db, deadline); }) {}

Result<void> PostgresStorage::EnsureSchema(Connection& db, Deadline deadline) {
  std::lock_guard lock(schemaMutex_);
  if (schemaReady_) return {};
  TRY(Migrate(db, SchemaSteps(), dataName_, deadline));
  schemaReady_ = true;
  return {};
}

Error PostgresStorage::Named(Error error) const {
  // The schema's refusals already name the database.
  if (error.message().starts_with(dataName_)) return error;
  return Error::Wrap(dataName_, std::move(error));
}

template <typename Body>
std::invoke_result_t<Body&, Connection&, Deadline> PostgresStorage::Call(
    Body&& body, std::chrono::milliseconds limit) {
  const Deadline deadline = Clock::now() + (limit.count() > 0 ? limit : deadline_);
  Result<Lease> lease = pool_.Acquire(deadline);
  if (!lease) return Fail(Named(std::move(lease).error()));
  auto result = body(**lease, deadline);
  if (!result) return Fail(Named(std::move(result).error()));
  return result;
}

template <typename Body>
std::invoke_result_t<Body&, Connection&, Deadline> PostgresStorage::InTransaction(
    Body&& body, std::chrono::milliseconds limit) {
  return Call([&](Connection& db, Deadline deadline) -> std::invoke_result_t<Body&, Connection&,
                                                                              Deadline> {
    TRY(db.Run(kBegin, Params(), deadline));
    auto result = body(db, deadline);
    if (result) {
      // A commit that fails or misses its deadline has an unknown outcome; it is never cancelled.
      if (Result<Rows> committed = db.Run(kCommit, Params(), deadline); !committed) {
        return Fail(std::move(committed).error());
      }
      return result;
    }
    if (db.InTransaction()) IgnoreError(db.Run(kRollback, Params(), deadline));
    return result;
  }, limit);
}

Result<void> PostgresStorage::Ping() {
  return Call(
      [](Connection& db, Deadline deadline) { return RunOnly(db, kPing, Params(), deadline); });
}

Result<std::optional<KeyRecord>> PostgresStorage::LoadKeys() {
  return Call([](Connection& db, Deadline deadline) -> Result<std::optional<KeyRecord>> {
    TRY_ASSIGN(Rows rows, db.Run(kLoadKeys, Params(), deadline));
    return KeysIn(rows);
  });
}

Result<bool> PostgresStorage::InitialiseKeys(const KeyRecord& keys) {
  return Call([&](Connection& db, Deadline deadline) -> Result<bool> {
    Params params;
    params.Add(keys.rootKeyId).Add(keys.keyCheck).Add(keys.wrappedMacKey);
    TRY_ASSIGN(Rows rows, db.Run(kInsertKeys, params, deadline));
    return rows.changed() == 1;
  });
}

Result<void> PostgresStorage::RotateKeys(const Rewrap& rewrap) {
  // The rewrap's own failure goes back as it is, not as a storage failure.
  std::optional<Error> refused;
  Result<void> done = InTransaction([&](Connection& db, Deadline deadline) -> Result<void> {
    TRY_ASSIGN(Rows keyRows, db.Run(kLoadKeysForUpdate, Params(), deadline));
    std::optional<KeyRecord> current = KeysIn(keyRows);
    if (!current) return Fail("no key record to rotate");
    std::vector<ProjectRow> projects;
    {
      TRY_ASSIGN(Rows all, db.Run(kAllProjects, Params(), deadline));
      for (int row = 0; row < all.size(); ++row) projects.push_back(ProjectAt(all, row, 0));
    }
    TRY_ASSIGN(auto rewrapped, RunRewrap(rewrap, *current, projects, refused));
    const auto& [next, wrapped] = rewrapped;
    {
      Params params;
      params.Add(next.rootKeyId).Add(next.keyCheck).Add(next.wrappedMacKey);
      TRY(RunOnly(db, kUpdateKeys, params, deadline));
    }
    for (const RewrappedProject& project : wrapped) {
      Params params;
      params.Add(project.name).Add(project.wrappedKey).Add(next.rootKeyId);
      TRY(RunOnly(db, kRewrapProject, params, deadline));
    }
    return {};
  }, kRotationDeadline);
  if (refused) return Fail(std::move(*refused));
  return done;
}

Result<bool> PostgresStorage::CreateProject(const ProjectRow& project,
                                            const SetupKeyRow& adminKey) {
  return InTransaction([&](Connection& db, Deadline deadline) -> Result<bool> {
    {
      TRY_ASSIGN(Rows keys, db.Run(kRootKeyIdForShare, Params(), deadline));
      if (keys.size() == 1 && keys.Bytes(0, 0) != project.rootKeyId) {
        return Fail(
            "the root key was rotated; restart this node with the new root key file");
      }
    }
    Params params;
    params.Add(project.name).Add(project.wrappedKey).Add(project.rootKeyId).Add(project.created);
    TRY_ASSIGN(Rows inserted, db.Run(kInsertProject, params, deadline));
    if (inserted.changed() == 0) return false;
    TRY(InsertSetupKey(db, adminKey, deadline));
    return true;
  });
}

Result<std::optional<ProjectRow>> PostgresStorage::FindProject(std::string_view name) {
  return Call([&](Connection& db, Deadline deadline) {
    return FindRow(db, kFindProject, name, deadline,
                   [](const Rows& rows) { return ProjectAt(rows, 0, 0); });
  });
}

Result<std::vector<ProjectSummary>> PostgresStorage::ListProjects() {
  return Call([&](Connection& db, Deadline deadline) -> Result<std::vector<ProjectSummary>> {
    TRY_ASSIGN(Rows rows, db.Run(kListProjects, Params(), deadline));
    std::vector<ProjectSummary> projects;
    projects.reserve(static_cast<std::size_t>(rows.size()));
    for (int row = 0; row < rows.size(); ++row) {
      projects.push_back({.name = rows.Bytes(row, 0), .created = rows.Int(row, 1),
                          .secrets = rows.Int(row, 2), .devices = rows.Int(row, 3),
                          .setupKeys = rows.Int(row, 4)});
    }
    return projects;
  });
}

Result<std::optional<ProjectSummary>> PostgresStorage::DeleteProject(std::string_view name) {
  return InTransaction(
      [&](Connection& db, Deadline deadline) -> Result<std::optional<ProjectSummary>> {
        Params params;
        params.Add(name);
        TRY_ASSIGN(Rows locked, db.Run(kLockProjectForDelete, params, deadline));
        if (locked.size() == 0) return std::nullopt;
        ProjectSummary removed{.name = locked.Bytes(0, 0), .created = locked.Int(0, 1)};
        // Each count is what its delete removed; the rows that name the project go first.
        TRY_ASSIGN(Rows secrets, db.Run(kDeleteProjectSecrets, params, deadline));
        removed.secrets = secrets.changed();
        TRY_ASSIGN(Rows devices, db.Run(kDeleteProjectDevices, params, deadline));
        removed.devices = devices.changed();
        TRY_ASSIGN(Rows keys, db.Run(kDeleteProjectSetupKeys, params, deadline));
        removed.setupKeys = keys.changed();
        TRY(RunOnly(db, kDeleteProject, params, deadline));
        return removed;
      });
}

Result<void> PostgresStorage::AddSetupKey(const SetupKeyRow& key) {
  return Call([&](Connection& db, Deadline deadline) { return InsertSetupKey(db, key, deadline); });
}

Result<std::optional<SetupKeyRow>> PostgresStorage::FindSetupKey(std::string_view id) {
  return Call([&](Connection& db, Deadline deadline) {
    return FindRow(db, kFindSetupKey, id, deadline,
                   [](const Rows& rows) { return SetupKeyAt(rows, 0); });
  });
}

Result<void> PostgresStorage::ReplaceAdminKeys(std::string_view project, const SetupKeyRow& next) {
  return InTransaction([&](Connection& db, Deadline deadline) -> Result<void> {
    Params params;
    params.Add(project);
    // Before its rows, as a deletion of the project does: otherwise each could hold what the
    // other waits for.
    TRY(RunOnly(db, kLockProject, params, deadline));
    TRY(RunOnly(db, kDeleteAdminKeys, params, deadline));
    return InsertSetupKey(db, next, deadline);
  });
}

Result<void> PostgresStorage::TouchSetupKey(std::string_view id, Millis when) {
  return Call([&](Connection& db, Deadline deadline) {
    Params params;
    params.Add(id).Add(when);
    return RunOnly(db, kTouchSetupKey, params, deadline);
  });
}

Result<std::vector<SetupKeyRow>> PostgresStorage::ListSetupKeys(std::string_view project) {
  return Call([&](Connection& db, Deadline deadline) -> Result<std::vector<SetupKeyRow>> {
    Params params;
    params.Add(project);
    TRY_ASSIGN(Rows rows, db.Run(kListSetupKeys, params, deadline));
    std::vector<SetupKeyRow> keys;
    keys.reserve(static_cast<std::size_t>(rows.size()));
    for (int row = 0; row < rows.size(); ++row) keys.push_back(SetupKeyAt(rows, row));
    return keys;
  });
}

Result<std::optional<std::vector<std::string>>> PostgresStorage::RemoveSetupKey(
    std::string_view id, bool withDevices) {
  return InTransaction(
      [&](Connection& db, Deadline deadline) -> Result<std::optional<std::vector<std::string>>> {
        Params params;
        params.Add(id);
        TRY_ASSIGN(Rows key, db.Run(kDeleteSetupKey, params, deadline));
        if (key.changed() == 0) return std::nullopt;
        std::vector<std::string> removed;
        if (withDevices) {
          TRY_ASSIGN(Rows devices, db.Run(kDeleteDevicesOfSetupKey, params, deadline));
          for (int row = 0; row < devices.size(); ++row) removed.push_back(devices.Bytes(row, 0));
          std::ranges::sort(removed);
        }
        return removed;
      });
}

Result<Admission> PostgresStorage::AddDevice(const DeviceRow& device, std::int64_t maxDevices) {
  return InTransaction([&](Connection& db, Deadline deadline) -> Result<Admission> {
    // The project first, as its deletion does, which then deletes its keys: taken the other
    // way round, each could hold what the other waits for.
    TRY_ASSIGN(bool exists, LockProject(db, device.project, deadline));
    if (!device.setupKeyId.empty()) {
      Params key;
      key.Add(device.setupKeyId);
      TRY_ASSIGN(Rows shared, db.Run(kShareSetupKey, key, deadline));
      if (shared.size() == 0) return Admission::kKeyRevoked;
    }
    TRY_ASSIGN(bool room,
               HasRoom(db, kCountDevices, device.project, exists, maxDevices, deadline));
    if (!room) return Admission::kProjectFull;
    Params params;
    params.Add(device.id)
        .Add(device.project)
        .Add(device.role)
        .Add(device.name)
        .Add(device.refreshHash)
        .Add(device.created)
        .Add(device.lastUsed)
        .Add(device.setupKeyId);
    TRY(RunOnly(db, kInsertDevice, params, deadline));
    return Admission::kAdded;
  });
}

Result<std::optional<DeviceRow>> PostgresStorage::FindDevice(std::string_view id) {
  return Call([&](Connection& db, Deadline deadline) {
    return FindRow(db, kFindDevice, id, deadline,
                   [](const Rows& rows) { return DeviceAt(rows, 0, 0); });
  });
}

Result<std::vector<DeviceRow>> PostgresStorage::ListDevices(std::string_view project) {
  return Call([&](Connection& db, Deadline deadline) -> Result<std::vector<DeviceRow>> {
    Params params;
    params.Add(project);
    TRY_ASSIGN(Rows rows, db.Run(kListDevices, params, deadline));
    return DevicesIn(rows);
  });
}

Result<bool> PostgresStorage::RemoveDevice(std::string_view id) {
  return Call([&](Connection& db, Deadline deadline) -> Result<bool> {
    Params params;
    params.Add(id);
    TRY_ASSIGN(Rows rows, db.Run(kDeleteDevice, params, deadline));
    return rows.changed() == 1;
  });
}

Result<void> PostgresStorage::TouchDevice(std::string_view id, Millis when) {
  return Call([&](Connection& db, Deadline deadline) {
    Params params;
    params.Add(id).Add(when);
    return RunOnly(db, kTouchDevice, params, deadline);
  });
}

Result<std::vector<DeviceRow>> PostgresStorage::RemoveDevicesIdleSince(Millis cutoff) {
  return Call([&](Connection& db, Deadline deadline) -> Result<std::vector<DeviceRow>> {
    Params params;
    params.Add(cutoff);
    TRY_ASSIGN(Rows rows, db.Run(kDeleteIdleDevices, params, deadline));
    return DevicesIn(rows);
  });
}

Result<DeviceSecretRead> PostgresStorage::ReadSecret(std::string_view deviceId,
                                                     std::string_view project,
                                                     std::string_view name) {
  return Call([&](Connection& db, Deadline deadline) -> Result<DeviceSecretRead> {
    Params params;
    params.Add(deviceId).Add(project).Add(name);
    TRY_ASSIGN(Rows rows, db.Run(kReadSecret, params, deadline));
    return ReadIn(rows, project, name);
  });
}

Result<std::vector<DeviceSecretRead>> PostgresStorage::ReadSecrets(
    std::span<const SecretLookup> reads) {
  if (reads.empty()) return std::vector<DeviceSecretRead>{};
  if (reads.size() == 1) {
    TRY_ASSIGN(DeviceSecretRead one, ReadSecret(reads[0].deviceId, reads[0].project,
                                                reads[0].name));
    return std::vector<DeviceSecretRead>{std::move(one)};
  }
  return Call([&](Connection& db, Deadline deadline) -> Result<std::vector<DeviceSecretRead>> {
    std::vector<Params> runs(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      runs[i].Add(reads[i].deviceId).Add(reads[i].project).Add(reads[i].name);
    }
    TRY_ASSIGN(std::vector<Rows> answers, db.RunPipelined(kReadSecret, runs, deadline));
    std::vector<DeviceSecretRead> found;
    found.reserve(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      found.push_back(ReadIn(answers[i], reads[i].project, reads[i].name));
    }
    return found;
  });
}

Result<bool> PostgresStorage::PutSecret(const SecretRow& secret, std::int64_t maxSecrets) {
  Params params;
  params.Add(secret.project).Add(secret.name).Add(secret.sealed).Add(secret.updated);
  // A replacement, the usual write, takes one statement and never counts.
  TRY_ASSIGN(Rows replaced, Call([&](Connection& db, Deadline deadline) {
               return db.Run(kReplaceSecret, params, deadline);
             }));
  if (replaced.changed() == 1) return true;
  return InTransaction([&](Connection& db, Deadline deadline) -> Result<bool> {
    TRY_ASSIGN(bool exists, LockProject(db, secret.project, deadline));
    TRY_ASSIGN(bool room,
               HasRoom(db, kCountSecrets, secret.project, exists, maxSecrets, deadline));
    // Added by another node since the statement above: then this is a replacement after all,
    // which no limit refuses.
    if (!room) {
      TRY_ASSIGN(Rows again, db.Run(kReplaceSecret, params, deadline));
      return again.changed() == 1;
    }
    TRY(RunOnly(db, kPutSecret, params, deadline));
    return true;
  });
}

Result<bool> PostgresStorage::DeleteSecret(std::string_view project, std::string_view name) {
  return Call([&](Connection& db, Deadline deadline) -> Result<bool> {
    Params params;
    params.Add(project).Add(name);
    TRY_ASSIGN(Rows rows, db.Run(kDeleteSecret, params, deadline));
    return rows.changed() == 1;
  });
}

Result<std::vector<SecretListing>> PostgresStorage::ListSecrets(std::string_view project) {
  return Call([&](Connection& db, Deadline deadline) -> Result<std::vector<SecretListing>> {
    Params params;
    params.Add(project);
    TRY_ASSIGN(Rows rows, db.Run(kListSecrets, params, deadline));
    std::vector<SecretListing> listing;
    listing.reserve(static_cast<std::size_t>(rows.size()));
    for (int row = 0; row < rows.size(); ++row) {
      listing.push_back({.name = rows.Bytes(row, 0), .updated = rows.Int(row, 1)});
    }
    return listing;
  });
}

Result<StorageCounts> PostgresStorage::Count() {
  return Call([&](Connection& db, Deadline deadline) -> Result<StorageCounts> {
    TRY_ASSIGN(Rows rows, db.Run(kCountAll, Params(), deadline));
    if (rows.size() != 1) return Fail("count(*) yielded no row");
    return StorageCounts{.projects = rows.Int(0, 0), .secrets = rows.Int(0, 1),
                         .devices = rows.Int(0, 2), .setupKeys = rows.Int(0, 3)};
  });
}

Result<std::unique_ptr<PostgresStorage>> Open(const PostgresOptions& options) {
  TRY_ASSIGN(ConnectParams params, ParseConninfo(options.conninfo));
  const std::string dataName = params.description;
  // A database that cannot be reached now is brought up to date by the first call that reaches
  // it; one that can is brought up to date (or refused) before the node serves anything.
  Result<std::unique_ptr<Connection>> first = Connection::Connect(params);
  auto storage = std::make_unique<PostgresStorage>(std::move(params), options);
  if (first) TRY(storage->Ping());
  return storage;
}

}  // namespace tessra::server::storage::postgres
