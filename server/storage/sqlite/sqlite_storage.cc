/*
 * Implements the Storage interface on one SQLite file. Open prepares the folder, takes its lock,
 * creates the file, opens the writer connection, runs the schema steps, makes it durable and turns
 * on foreign keys before SqliteStorage is built around it. Every method runs fixed SQL from the
 * constants below through either Read, which leases a connection from the reader pool, or Write,
 * which serialises on a mutex, wraps the body in one BEGIN IMMEDIATE transaction and tells the
 * readers of each commit. Checks that must hold at the moment of a write, such as limits, existing
 * rows or a live setup key, run inside that same Write body. Rows are built from result columns by
 * position, so each query's column order must match the helper that reads it.
 */
#include "server/storage/sqlite/sqlite_storage.h"

#include <fcntl.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "server/storage/rewrap_check.h"
#include "server/storage/sqlite/connection.h"
#include "server/storage/sqlite/data_dir.h"
#include "server/storage/sqlite/data_dir_lock.h"
#include "server/storage/sqlite/durability.h"
#include "server/storage/sqlite/migrate.h"
#include "server/storage/sqlite/reader_pool.h"
#include "server/storage/sqlite/schema.h"
#include "shared/file_io.h"
#include "shared/system_error.h"
#include "shared/unique_fd.h"

namespace tessra::server::storage::sqlite {
namespace {

// Passed as the wait of the writer connection at Open; Write counts on it as the longest wait for
// a write lock held by another process.
constexpr int kWriterBusyMillis = 2000;

// IMMEDIATE takes the write lock at BEGIN, so another process's lock makes the begin fail after
// the wait, before the body has read anything it would act on.
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

// The schema_steps table exists once the schema steps have run, so this query fails on a
// connection that cannot read the migrated database.
constexpr std::string_view kPing = "SELECT count(*) FROM schema_steps";
// One statement, so that the counts come from one snapshot.
constexpr std::string_view kCountAll =
    "SELECT (SELECT count(*) FROM projects), (SELECT count(*) FROM secrets), "
    "(SELECT count(*) FROM devices), (SELECT count(*) FROM setup_keys)";

// The table holds at most one row, because only_row is checked to be 1 and is the primary key.
constexpr std::string_view kLoadKeys =
    "SELECT root_key_id, key_check, wrapped_mac_key FROM key_record";
// A second insert hits only_row = 1 and changes nothing, which InitialiseKeys reports as false
// through Changes().
constexpr std::string_view kInsertKeys =
    "INSERT INTO key_record (only_row, root_key_id, key_check, wrapped_mac_key) "
    "VALUES (1, ?1, ?2, ?3) ON CONFLICT DO NOTHING";
// With no WHERE clause this updates the single row; if there is no row it does nothing, but
// RotateKeys loads the record first and fails if it is absent.
constexpr std::string_view kUpdateKeys =
    "UPDATE key_record SET root_key_id = ?1, key_check = ?2, wrapped_mac_key = ?3";

// Sorted by name, so the rewrap sees the projects in byte order of their names.
constexpr std::string_view kAllProjects =
    "SELECT name, wrapped_key, root_key_id, created FROM projects ORDER BY name";
constexpr std::string_view kFindProject =
    "SELECT name, wrapped_key, root_key_id, created FROM projects WHERE name = ?1";
// An existing name makes this a no-op with zero changes, which CreateProject turns into false.
constexpr std::string_view kInsertProject =
    "INSERT INTO projects (name, wrapped_key, root_key_id, created) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT DO NOTHING";
// ?3 is the new root key id, so each project records which root key wrapped its key.
constexpr std::string_view kRewrapProject =
    "UPDATE projects SET wrapped_key = ?2, root_key_id = ?3 WHERE name = ?1";
// Each count comes from its table's index on the project.
constexpr std::string_view kListProjects =
    "SELECT p.name, p.created, "
    "(SELECT count(*) FROM secrets AS s WHERE s.project = p.name), "
    "(SELECT count(*) FROM devices AS d WHERE d.project = p.name), "
    "(SELECT count(*) FROM setup_keys AS k WHERE k.project = p.name) "
    "FROM projects AS p ORDER BY p.name";
// The rows that name a project go before the project itself, which foreign_keys = ON would
// otherwise refuse to delete.
constexpr std::string_view kDeleteProjectSecrets = "DELETE FROM secrets WHERE project = ?1";
constexpr std::string_view kDeleteProjectDevices = "DELETE FROM devices WHERE project = ?1";
constexpr std::string_view kDeleteProjectSetupKeys = "DELETE FROM setup_keys WHERE project = ?1";
constexpr std::string_view kDeleteProject = "DELETE FROM projects WHERE name = ?1";

constexpr std::string_view kInsertSetupKey =
    "INSERT INTO setup_keys (id, project, role, hash, created, last_used) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kFindSetupKey =
    "SELECT id, project, role, hash, created, last_used FROM setup_keys WHERE id = ?1";
// DELETE on project and role; ReplaceAdminKeys binds the role "admin".
constexpr std::string_view kDeleteAdminKeys =
    "DELETE FROM setup_keys WHERE project = ?1 AND role = ?2";
constexpr std::string_view kTouchSetupKey = "UPDATE setup_keys SET last_used = ?2 WHERE id = ?1";
// Ordered by id after created, so keys made in the same millisecond still come back in a fixed
// order.
constexpr std::string_view kListSetupKeys =
    "SELECT id, project, role, hash, created, last_used FROM setup_keys WHERE project = ?1 "
    "ORDER BY created, id";
constexpr std::string_view kDeleteSetupKey = "DELETE FROM setup_keys WHERE id = ?1";

// RETURNING gives RemoveSetupKey the ids of the devices it took away; SQL fixes no order for them.
constexpr std::string_view kDeleteDevicesOfSetupKey =
    "DELETE FROM devices WHERE setup_key_id = ?1 RETURNING id";

// setup_key_id is the column the second schema step adds; an empty value means no setup key
// enrolled the device.
constexpr std::string_view kInsertDevice =
    "INSERT INTO devices (id, project, role, name, refresh_hash, created, last_used, "
    "setup_key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kFindDevice =
    "SELECT id, project, role, name, refresh_hash, created, last_used, setup_key_id "
    "FROM devices WHERE id = ?1";
constexpr std::string_view kDeleteDevice = "DELETE FROM devices WHERE id = ?1";
constexpr std::string_view kTouchDevice = "UPDATE devices SET last_used = ?2 WHERE id = ?1";
constexpr std::string_view kCountDevices = "SELECT count(*) FROM devices WHERE project = ?1";
constexpr std::string_view kListDevices =
    "SELECT id, project, role, name, refresh_hash, created, last_used, setup_key_id "
    "FROM devices WHERE project = ?1 ORDER BY created, id";
// A device never used has last_used 0: its enrollment counts as its last activity.
constexpr std::string_view kDeleteIdleDevices =
    "DELETE FROM devices WHERE (CASE WHEN last_used = 0 THEN created ELSE last_used END) < ?1 "
    "RETURNING id, project, role, name, refresh_hash, created, last_used, setup_key_id";

// One statement, so that the device, the project and the secret come from one snapshot.
constexpr std::string_view kReadSecret =
    "SELECT d.id, d.project, d.role, d.name, d.refresh_hash, d.created, d.last_used, "
    "d.setup_key_id, "
    "p.name, p.wrapped_key, p.root_key_id, p.created, "
    "s.sealed, s.updated "
    "FROM (SELECT ?1 AS device_id, ?2 AS project, ?3 AS name) AS q "
    "LEFT JOIN devices AS d ON d.id = q.device_id "
    "LEFT JOIN projects AS p ON p.name = q.project "
    "LEFT JOIN secrets AS s ON s.project = q.project AND s.name = q.name";
// An upsert on (project, name): an existing secret gets the new sealed value and time, and a new
// one is inserted.
constexpr std::string_view kPutSecret =
    "INSERT INTO secrets (project, name, sealed, updated) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (project, name) DO UPDATE SET sealed = excluded.sealed, updated = excluded.updated";
// The primary key (project, name) makes this count 0 or 1.
constexpr std::string_view kSecretExists =
    "SELECT count(*) FROM secrets WHERE project = ?1 AND name = ?2";
constexpr std::string_view kCountSecrets = "SELECT count(*) FROM secrets WHERE project = ?1";
constexpr std::string_view kDeleteSecret = "DELETE FROM secrets WHERE project = ?1 AND name = ?2";
constexpr std::string_view kListSecrets =
    "SELECT name, updated FROM secrets WHERE project = ?1 ORDER BY name";

// Reads four project columns starting at `first`: 0 for the project queries, 8 for the joined row
// of kReadSecret.
ProjectRow ProjectAt(const Statement& row, int first) {
  return {.name = row.Bytes(first), .wrappedKey = row.Bytes(first + 1),
          .rootKeyId = row.Bytes(first + 2), .created = row.Int(first + 3)};
}

// Columns 0 to 5 in the order kFindSetupKey and kListSetupKeys select them.
SetupKeyRow SetupKeyAt(const Statement& row) {
  return {.id = row.Bytes(0), .project = row.Bytes(1), .role = row.Bytes(2), .hash = row.Bytes(3),
          .created = row.Int(4), .lastUsed = row.Int(5)};
}

// Reads eight device columns starting at `first`; setup_key_id is last, at first + 7.
DeviceRow DeviceAt(const Statement& row, int first) {
  return {.id = row.Bytes(first), .project = row.Bytes(first + 1), .role = row.Bytes(first + 2),
          .name = row.Bytes(first + 3), .refreshHash = row.Bytes(first + 4),
          .created = row.Int(first + 5), .lastUsed = row.Int(first + 6),
          .setupKeyId = row.Bytes(first + 7)};
}

// The one number a `SELECT count(*) ... WHERE project = ?1 [AND name = ?2]` yields.
Result<std::int64_t> CountRows(Connection& db, std::string_view sql, std::string_view project,
                           std::optional<std::string_view> name = std::nullopt) {
  TRY_ASSIGN(Statement count, db.Prepare(sql));
  count.Bind(1, project);
  // Only the queries with ?2 get a name bound; the others leave the optional empty.
  if (name) count.Bind(2, *name);
  TRY_ASSIGN(bool row, count.Step());
  // count(*) without GROUP BY always yields one row, so its absence is treated as a failure rather
  // than as zero.
  if (!row) return Fail("count(*) yielded no row");
  return count.Int(0);
}

// Every row `stmt` yields, each made by `at` from the statement at that row.
template <typename Row, typename At>
Result<std::vector<Row>> AllRows(Statement& stmt, At at) {
  // Steps until the statement is done; an error from any step returns that error, and the rows
  // gathered so far are dropped.
  std::vector<Row> rows;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.Step());
    if (!row) return rows;
    rows.push_back(at(stmt));
  }
}

// Runs inside its caller's transaction, whether CreateProject, AddSetupKey or ReplaceAdminKeys.
// With no ON CONFLICT, a duplicate id fails the statement and Write rolls back the rest of that
// body.
Result<void> InsertSetupKey(Connection& db, const SetupKeyRow& key) {
  TRY_ASSIGN(Statement insert, db.Prepare(kInsertSetupKey));
  return insert.Bind(1, key.id)
      .Bind(2, key.project)
      .Bind(3, key.role)
      .Bind(4, key.hash)
      .Bind(5, key.created)
      .Bind(6, key.lastUsed)
      .Run();
}

// A new database file is made here, 0600, rather than by SQLite, which would leave its mode to
// the umask; its WAL and shared-memory files take the same mode.
Result<void> CreateDatabaseFile(const std::string& path, const std::string& dataDir) {
  // O_EXCL leaves an existing file alone; O_NOFOLLOW makes the open fail when the path is a
  // symbolic link.
  shared::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           0600));
  if (!fd) {
    // An existing file is not an error here; Migrate decides later whether it is ours.
    if (errno == EEXIST) return {};
    return Fail(shared::SystemError("create", path, errno));
  }
  // Closing before syncing the folder means a close error is reported, and the sync makes the new
  // directory entry itself durable.
  TRY(fd.Close());
  return shared::SyncDir(dataDir);
}

class SqliteStorage final : public Storage {
 public:
  // Members are initialised in declaration order, so the lock is held before the writer and pool
  // are set up; readers_ opens its connections from `path` on its own.
  SqliteStorage(DataDirLock lock, Connection writer, const std::string& path,
                std::string dataName)
      : lock_(std::move(lock)),
        dataName_(std::move(dataName)),
        writer_(std::move(writer)),
        readers_(path) {}

  // Goes through a reader, so it checks the path readers take, not the writer.
  Result<void> Ping() override {
    return Read([](Connection& db) -> Result<void> {
      TRY(QueryInt(db, kPing));
      return {};
    });
  }

  std::string_view Kind() const override { return "sqlite"; }

  // One Step on the single-row kCountAll; the four numbers come from the same snapshot.
  Result<StorageCounts> Count() override {
    return Read([](Connection& db) -> Result<StorageCounts> {
      TRY_ASSIGN(Statement count, db.Prepare(kCountAll));
      TRY_ASSIGN(bool row, count.Step());
      if (!row) return Fail("count(*) yielded no row");
      return StorageCounts{.projects = count.Int(0), .secrets = count.Int(1),
                           .devices = count.Int(2), .setupKeys = count.Int(3)};
    });
  }

  Result<std::optional<KeyRecord>> LoadKeys() override {
    return Read([](Connection& db) { return LoadKeysOn(db); });
  }

  // True only when this call inserted the record. False when one was already there, which stays
  // unchanged.
  Result<bool> InitialiseKeys(const KeyRecord& keys) override {
    return Write([&](Connection& db) -> Result<bool> {
      TRY_ASSIGN(Statement insert, db.Prepare(kInsertKeys));
      TRY(insert.Bind(1, keys.rootKeyId).Bind(2, keys.keyCheck).Bind(3, keys.wrappedMacKey).Run());
      return db.Changes() == 1;
    });
  }

  // Everything runs in one write transaction. The key record and project list cannot change
  // between being read and being rewritten, and a failure at any step leaves both untouched.
  Result<void> RotateKeys(const Rewrap& rewrap) override {
    // The rewrap's own failure goes back as it is, not as a storage failure.
    std::optional<Error> refused;
    Result<void> done = Write([&](Connection& db) -> Result<void> {
      TRY_ASSIGN(std::optional<KeyRecord> current, LoadKeysOn(db));
      // Rotation needs an existing record; this failure rolls back the empty transaction.
      if (!current) return Fail("no key record to rotate");
      std::vector<ProjectRow> projects;
      {
        TRY_ASSIGN(Statement all, db.Prepare(kAllProjects));
        for (;;) {
          TRY_ASSIGN(bool row, all.Step());
          if (!row) break;
          projects.push_back(ProjectAt(all, 0));
        }
      }
      // RunRewrap turns the current record and projects into the next record and each project's
      // new wrapped key. An error from the rewrap itself is stored in `refused`.
      TRY_ASSIGN(auto rewrapped, RunRewrap(rewrap, *current, projects, refused));
      const auto& [next, wrapped] = rewrapped;
      {
        TRY_ASSIGN(Statement update, db.Prepare(kUpdateKeys));
        TRY(update.Bind(1, next.rootKeyId)
                .Bind(2, next.keyCheck)
                .Bind(3, next.wrappedMacKey)
                .Run());
      }
      // Each project is updated by name and stamped with the new root key id. Any failure rolls
      // back the key record update too.
      for (const RewrappedProject& project : wrapped) {
        TRY_ASSIGN(Statement update, db.Prepare(kRewrapProject));
        TRY(update.Bind(1, project.name)
                .Bind(2, project.wrappedKey)
                .Bind(3, next.rootKeyId)
                .Run());
      }
      return {};
    });
    // After the rollback, the rewrap's own error takes the place of the wrapped storage error that
    // Write returned.
    if (refused) return Fail(std::move(*refused));
    return done;
  }

  Result<bool> CreateProject(const ProjectRow& project, const SetupKeyRow& adminKey) override {
    return Write([&](Connection& db) -> Result<bool> {
      {
        TRY_ASSIGN(Statement insert, db.Prepare(kInsertProject));
        TRY(insert.Bind(1, project.name)
                .Bind(2, project.wrappedKey)
                .Bind(3, project.rootKeyId)
                .Bind(4, project.created)
                .Run());
      }
      // Changes() refers to the project insert just run. An existing name returns false before the
      // admin key is inserted, so the existing project's keys stay as they are.
      if (db.Changes() == 0) return false;
      // If the admin key insert fails, Write rolls back the new project with it.
      TRY(InsertSetupKey(db, adminKey));
      return true;
    });
  }

  Result<std::optional<ProjectRow>> FindProject(std::string_view name) override {
    return Read([&](Connection& db) -> Result<std::optional<ProjectRow>> {
      TRY_ASSIGN(Statement find, db.Prepare(kFindProject));
      TRY_ASSIGN(bool row, find.Bind(1, name).Step());
      // An unknown name is an empty optional, not an error.
      if (!row) return std::nullopt;
      return ProjectAt(find, 0);
    });
  }

  // Each row carries the project's name and creation time with its three counts, in name order.
  Result<std::vector<ProjectSummary>> ListProjects() override {
    return Read([](Connection& db) -> Result<std::vector<ProjectSummary>> {
      TRY_ASSIGN(Statement list, db.Prepare(kListProjects));
      return AllRows<ProjectSummary>(list, [](const Statement& row) {
        return ProjectSummary{.name = row.Bytes(0), .created = row.Int(1),
                              .secrets = row.Int(2), .devices = row.Int(3),
                              .setupKeys = row.Int(4)};
      });
    });
  }

  // Returns what was removed, or an empty optional when no project has that name; in that case
  // nothing is deleted.
  Result<std::optional<ProjectSummary>> DeleteProject(std::string_view name) override {
    return Write([&](Connection& db) -> Result<std::optional<ProjectSummary>> {
      ProjectSummary removed;
      {
        TRY_ASSIGN(Statement find, db.Prepare(kFindProject));
        TRY_ASSIGN(bool row, find.Bind(1, name).Step());
        // The created time comes from column 3 of kFindProject.
        if (!row) return std::nullopt;
        removed.name = find.Bytes(0);
        removed.created = find.Int(3);
      }
      // Each count is what its delete removed; the rows that name the project go first.
      auto remove = [&](std::string_view sql) -> Result<std::int64_t> {
        TRY_ASSIGN(Statement statement, db.Prepare(sql));
        TRY(statement.Bind(1, name).Run());
        // Changes() right after each delete. For a project with 2 secrets, 1 device and 1 setup
        // key this gives secrets 2, devices 1, setupKeys 1.
        return db.Changes();
      };
      TRY_ASSIGN(removed.secrets, remove(kDeleteProjectSecrets));
      TRY_ASSIGN(removed.devices, remove(kDeleteProjectDevices));
      TRY_ASSIGN(removed.setupKeys, remove(kDeleteProjectSetupKeys));
      // The project row's own count is not kept; only the delete matters.
      TRY(remove(kDeleteProject));
      return removed;
    });
  }

  Result<void> AddSetupKey(const SetupKeyRow& key) override {
    return Write([&](Connection& db) { return InsertSetupKey(db, key); });
  }

  Result<std::optional<SetupKeyRow>> FindSetupKey(std::string_view id) override {
    return Read([&](Connection& db) -> Result<std::optional<SetupKeyRow>> {
      TRY_ASSIGN(Statement find, db.Prepare(kFindSetupKey));
      TRY_ASSIGN(bool row, find.Bind(1, id).Step());
      if (!row) return std::nullopt;
      return SetupKeyAt(find);
    });
  }

  // All admin keys of the project are deleted and `next` inserted in one transaction, so readers
  // see either the old admin keys or the new one. Devices enrolled by the deleted keys are not
  // touched here.
  Result<void> ReplaceAdminKeys(std::string_view project, const SetupKeyRow& next) override {
    return Write([&](Connection& db) -> Result<void> {
      {
        TRY_ASSIGN(Statement remove, db.Prepare(kDeleteAdminKeys));
        TRY(remove.Bind(1, project).Bind(2, std::string_view("admin")).Run());
      }
      return InsertSetupKey(db, next);
    });
  }

  // An unknown id updates no row and still succeeds.
  Result<void> TouchSetupKey(std::string_view id, Millis when) override {
    return Write([&](Connection& db) -> Result<void> {
      TRY_ASSIGN(Statement touch, db.Prepare(kTouchSetupKey));
      return touch.Bind(1, id).Bind(2, when).Run();
    });
  }

  Result<std::vector<SetupKeyRow>> ListSetupKeys(std::string_view project) override {
    return Read([&](Connection& db) -> Result<std::vector<SetupKeyRow>> {
      TRY_ASSIGN(Statement list, db.Prepare(kListSetupKeys));
      list.Bind(1, project);
      return AllRows<SetupKeyRow>(list, SetupKeyAt);
    });
  }

  // Returns an empty optional when no key has that id. Otherwise it returns the removed device
  // ids, which is an empty list when `withDevices` is false or no device was enrolled by that key.
  Result<std::optional<std::vector<std::string>>> RemoveSetupKey(std::string_view id,
                                                                 bool withDevices) override {
    return Write([&](Connection& db) -> Result<std::optional<std::vector<std::string>>> {
      {
        TRY_ASSIGN(Statement remove, db.Prepare(kDeleteSetupKey));
        TRY(remove.Bind(1, id).Run());
      }
      // Changes() counts the key delete, so the devices are only touched when the key existed.
      if (db.Changes() == 0) return std::nullopt;
      std::vector<std::string> removed;
      if (withDevices) {
        TRY_ASSIGN(Statement devices, db.Prepare(kDeleteDevicesOfSetupKey));
        devices.Bind(1, id);
        TRY_ASSIGN(removed, AllRows<std::string>(
                                devices, [](const Statement& row) { return row.Bytes(0); }));
        // Sorted because RETURNING yields rows in no fixed order.
        std::ranges::sort(removed);
      }
      return removed;
    });
  }

  // The write transaction holds off every other writer, of this process or another, between
  // the key's check, the count and the insert: a removal of the key comes before or after.
  Result<Admission> AddDevice(const DeviceRow& device, std::int64_t maxDevices) override {
    return Write([&](Connection& db) -> Result<Admission> {
      // An empty setupKeyId marks a device that came through no setup key, so there is no key to
      // check.
      if (!device.setupKeyId.empty()) {
        TRY_ASSIGN(Statement key, db.Prepare(kFindSetupKey));
        TRY_ASSIGN(bool found, key.Bind(1, device.setupKeyId).Step());
        // The key was removed before this transaction began.
        if (!found) return Admission::kKeyRevoked;
      }
      TRY_ASSIGN(std::int64_t held, CountRows(db, kCountDevices, device.project));
      // For example, with maxDevices 3 and 3 devices held, the result is kProjectFull and nothing
      // is inserted. The count covers every device of the project, whatever its role.
      if (held >= maxDevices) return Admission::kProjectFull;
      TRY_ASSIGN(Statement insert, db.Prepare(kInsertDevice));
      TRY(insert.Bind(1, device.id)
              .Bind(2, device.project)
              .Bind(3, device.role)
              .Bind(4, device.name)
              .Bind(5, device.refreshHash)
              .Bind(6, device.created)
              .Bind(7, device.lastUsed)
              .Bind(8, device.setupKeyId)
              .Run());
      return Admission::kAdded;
    });
  }

  // An unknown id is an empty optional, not an error.
  Result<std::optional<DeviceRow>> FindDevice(std::string_view id) override {
    return Read([&](Connection& db) -> Result<std::optional<DeviceRow>> {
      TRY_ASSIGN(Statement find, db.Prepare(kFindDevice));
      TRY_ASSIGN(bool row, find.Bind(1, id).Step());
      if (!row) return std::nullopt;
      return DeviceAt(find, 0);
    });
  }

  Result<std::vector<DeviceRow>> ListDevices(std::string_view project) override {
    return Read([&](Connection& db) -> Result<std::vector<DeviceRow>> {
      TRY_ASSIGN(Statement list, db.Prepare(kListDevices));
      list.Bind(1, project);
      return AllRows<DeviceRow>(list, [](const Statement& row) { return DeviceAt(row, 0); });
    });
  }

  // Returns the full rows of the removed devices. For example, at cutoff 150 a device created at
  // 100 and never used is removed, and one last used at 200 is kept.
  Result<std::vector<DeviceRow>> RemoveDevicesIdleSince(Millis cutoff) override {
    return Write([&](Connection& db) -> Result<std::vector<DeviceRow>> {
      TRY_ASSIGN(Statement remove, db.Prepare(kDeleteIdleDevices));
      remove.Bind(1, cutoff);
      return AllRows<DeviceRow>(remove, [](const Statement& row) { return DeviceAt(row, 0); });
    });
  }

  Result<bool> RemoveDevice(std::string_view id) override {
    return Write([&](Connection& db) -> Result<bool> {
      TRY_ASSIGN(Statement remove, db.Prepare(kDeleteDevice));
      TRY(remove.Bind(1, id).Run());
      // True only when a device with that id existed and was deleted.
      return db.Changes() == 1;
    });
  }

  // An unknown id updates no row and still succeeds.
  Result<void> TouchDevice(std::string_view id, Millis when) override {
    return Write([&](Connection& db) -> Result<void> {
      TRY_ASSIGN(Statement touch, db.Prepare(kTouchDevice));
      return touch.Bind(1, id).Bind(2, when).Run();
    });
  }

  // Reports which of the device, the project and the secret exist, each independently. A missing
  // one leaves its optional empty rather than failing.
  Result<DeviceSecretRead> ReadSecret(std::string_view deviceId, std::string_view project,
                                      std::string_view name) override {
    return Read([&](Connection& db) -> Result<DeviceSecretRead> {
      TRY_ASSIGN(Statement read, db.Prepare(kReadSecret));
      TRY_ASSIGN(bool row, read.Bind(1, deviceId).Bind(2, project).Bind(3, name).Step());
      DeviceSecretRead found;
      if (!row) return found;  // the outer query always yields its one row
      // A null id in column 0 means the LEFT JOIN found no device; the same test on columns 8 and
      // 12 does this for the project and the secret.
      if (!read.IsNull(0)) found.device = DeviceAt(read, 0);
      if (!read.IsNull(8)) found.project = ProjectAt(read, 8);
      if (!read.IsNull(12)) {
        // The query does not select the secret's project and name, so they are copied from the
        // arguments that matched it.
        found.secret = SecretRow{.project = std::string(project), .name = std::string(name),
                                 .sealed = read.Bytes(12), .updated = read.Int(13)};
      }
      return found;
    });
  }

  // Returns false only when a new name would exceed the limit. For example, with maxSecrets 10 and
  // 10 held, overwriting an existing name still succeeds while an eleventh name is refused.
  Result<bool> PutSecret(const SecretRow& secret, std::int64_t maxSecrets) override {
    return Write([&](Connection& db) -> Result<bool> {
      TRY_ASSIGN(std::int64_t exists, CountRows(db, kSecretExists, secret.project, secret.name));
      if (exists == 0) {
        TRY_ASSIGN(std::int64_t held, CountRows(db, kCountSecrets, secret.project));
        if (held >= maxSecrets) return false;
      }
      TRY_ASSIGN(Statement put, db.Prepare(kPutSecret));
      TRY(put.Bind(1, secret.project)
              .Bind(2, secret.name)
              .Bind(3, secret.sealed)
              .Bind(4, secret.updated)
              .Run());
      return true;
    });
  }

  // True only when such a secret existed and was deleted.
  Result<bool> DeleteSecret(std::string_view project, std::string_view name) override {
    return Write([&](Connection& db) -> Result<bool> {
      TRY_ASSIGN(Statement remove, db.Prepare(kDeleteSecret));
      TRY(remove.Bind(1, project).Bind(2, name).Run());
      return db.Changes() == 1;
    });
  }

  Result<std::vector<SecretListing>> ListSecrets(std::string_view project) override {
    return Read([&](Connection& db) -> Result<std::vector<SecretListing>> {
      TRY_ASSIGN(Statement list, db.Prepare(kListSecrets));
      list.Bind(1, project);
      // Names are in byte order from kListSecrets, each with its update time.
      std::vector<SecretListing> listing;
      for (;;) {
        TRY_ASSIGN(bool row, list.Step());
        if (!row) return listing;
        listing.push_back({.name = list.Bytes(0), .updated = list.Int(1)});
      }
    });
  }

 private:
  // Static so it can run on either kind of connection: a reader's for LoadKeys, and the writer's
  // inside RotateKeys's transaction.
  static Result<std::optional<KeyRecord>> LoadKeysOn(Connection& db) {
    TRY_ASSIGN(Statement load, db.Prepare(kLoadKeys));
    TRY_ASSIGN(bool row, load.Step());
    if (!row) return std::nullopt;
    return KeyRecord{.rootKeyId = load.Bytes(0), .keyCheck = load.Bytes(1),
                     .wrappedMacKey = load.Bytes(2)};
  }

  // Runs `body` on this thread's reader connection, which sees every commit made before.
  template <typename Body>
  std::invoke_result_t<Body&, Connection&> Read(Body&& body) {
    Result<ReaderPool::Lease> lease = readers_.Acquire();
    // A failure to lease and a failure of the body are both wrapped with the database's name, and
    // never with the values the body was given.
    if (!lease) return Wrap(dataName_, lease.error());
    auto result = body(lease->connection());
    if (!result) {
      lease->Abandon();
      return Wrap(dataName_, result.error());
    }
    return result;
  }

  // Runs `body` in a transaction on the one writer connection, which waits for no other writer
  // of this process (the mutex) and at most its busy wait for one of another (BEGIN IMMEDIATE
  // takes the write lock first). A failure rolls everything back. Every commit of this process
  // goes through here (the schema steps ran before any reader was opened) and is counted for
  // the readers.
  template <typename Body>
  std::invoke_result_t<Body&, Connection&> Write(Body&& body) {
    // Held for the whole transaction, so this process's writes run one after another.
    std::lock_guard lock(writerMutex_);
    Result<void> begun = writer_.Run(kBegin);
    // A failed BEGIN leaves no transaction open, so there is nothing to roll back.
    if (!begun) return Wrap(dataName_, begun.error());
    auto result = body(writer_);
    if (result) {
      Result<void> committed = writer_.Run(kCommit);
      // Counted whatever the outcome: a commit that failed may have reached the file all the
      // same, and a needless count only makes the readers begin anew.
      readers_.Committed();
      // A failed commit turns a successful body into a failure of the whole write.
      if (!committed) result = Wrap(dataName_, committed.error());
    } else {
      result = Wrap(dataName_, result.error());
    }
    // SQLite may have rolled back already (a full disk, an I/O error); otherwise it is ours to do.
    if (!result && writer_.InTransaction()) IgnoreError(writer_.Run(kRollback));
    return result;
  }

  // Released last, after every connection is closed.
  DataDirLock lock_;
  const std::string dataName_;
  std::mutex writerMutex_;
  Connection writer_;
  ReaderPool readers_;  // closed before the writer, so the writer's close checkpoints the WAL
};

}  // namespace

Result<std::unique_ptr<Storage>> Open(const std::string& dataDir) {
  TRY(EnsureDataDir(dataDir));
  // Taken before the file is created or opened, so a second process is turned away before it
  // touches anything.
  TRY_ASSIGN(DataDirLock lock, DataDirLock::Acquire(dataDir));
  const std::string path = DatabasePath(dataDir);
  TRY(CreateDatabaseFile(path, dataDir));

  // No SQLITE_OPEN_CREATE: the file already exists from CreateDatabaseFile, so SQLite never has to
  // make it itself.
  Result<Connection> opened = Connection::Open(path, SQLITE_OPEN_READWRITE, kWriterBusyMillis);
  if (!opened) return Wrap(fmt::format("open {}", path), opened.error());
  Connection writer = std::move(*opened);
  const std::string dataName = fmt::format("the database in {}", dataDir);
  // Runs on the writer before SqliteStorage constructs the reader pool, so no reader ever sees a
  // schema that is part way through its steps.
  TRY(Migrate(writer, SchemaSteps(), path, dataName));
  TRY(MakeDurable(writer, path));
  // Set on the writer only, which is the one connection that changes rows; the deletes in
  // DeleteProject are ordered for it.
  if (Result<void> keys = writer.Exec("PRAGMA foreign_keys = ON"); !keys) {
    return Wrap(path, keys.error());
  }
  return std::make_unique<SqliteStorage>(std::move(lock), std::move(writer), path, dataName);
}

}  // namespace tessra::server::storage::sqlite
