/*
 * Turns --data and --database into a StorageTarget, opens it as SQLite or PostgreSQL, and tells
 * maintenance commands where their audit line goes. StorageTargetOf fills dataDir only when no
 * database is named, so OpenStorage picks its branch by whether database is empty.
 */
#include "server/cmd/storage_target.h"

#include <fmt/core.h>

#include "server/storage/postgres/postgres_storage.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "shared/quote.h"

namespace tessra::server::cmd {

Result<StorageTarget> StorageTargetOf(const ParsedFlags& flags) {
  StorageTarget target;
  target.database = flags.Get("database");
  // An empty --database is refused here rather than falling back to the folder.
  if (flags.Has("database") && target.database.empty()) {
    return Fail("--database wants a postgresql:// URL or a libpq connection string");
  }
  // --data is refused beside a database even when it names the default folder.
  if (!target.database.empty() && flags.Has("data")) {
    return Fail("--data and --database exclude each other: the data is in one of them");
  }
  if (target.database.empty()) target.dataDir = flags.Get("data", kDefaultDataDir);
  return target;
}

Result<OpenedStorage> OpenStorage(const StorageTarget& target) {
  if (target.database.empty()) {
    TRY_ASSIGN(auto storage, storage::sqlite::Open(target.dataDir));
    return OpenedStorage{std::move(storage), fmt::format("the data folder {} (SQLite)",
                                                         shared::Quote(target.dataDir))};
  }
  TRY_ASSIGN(auto storage, storage::postgres::Open({.conninfo = target.database}));
  // The description comes from the PostgreSQL storage, not from the connection text, which may
  // hold a password.
  std::string description = storage->description();
  return OpenedStorage{std::move(storage), std::move(description)};
}

std::string MaintenanceAuditFolder(const ParsedFlags& flags) {
  return flags.Has("database") ? "" : flags.Get("data", kDefaultDataDir);
}

Result<void> CheckMaintenanceAuditLog(const ParsedFlags& flags) {
  if (flags.Has("database") && !flags.Has("audit-log")) {
    return Fail("with --database, --audit-log is required: where this command's line goes");
  }
  return {};
}

}  // namespace tessra::server::cmd
