// Where a command finds the data: a data folder (SQLite, one server) or a PostgreSQL database
// that several servers share.
#pragma once

#include <memory>
#include <string>

#include "server/cmd/handlers.h"
#include "server/storage/storage.h"
#include "shared/error.h"

namespace tessra::server::cmd {

struct StorageTarget {
  std::string dataDir;   // empty when the data is in a database
  std::string database;  // a postgresql:// URL or libpq's key=value words; empty for a folder
};

// From --data and --database, which exclude each other; neither names the default folder.
Result<StorageTarget> StorageTargetOf(const ParsedFlags& flags);

struct OpenedStorage {
  std::unique_ptr<storage::Storage> storage;
  // Names the data for logs ("the data folder '/var/lib/tessra-server' (SQLite)"); never a
  // password.
  std::string description;
};

// Opens the data. A folder's lock is taken: no second server or rotation meanwhile. A database
// is migrated when it answers, and is not an error when it does not (every call then fails
// until it does); the database's own locks let every node share it.
Result<OpenedStorage> OpenStorage(const StorageTarget& target);

// The data folder whose audit log a maintenance command writes to by default: none with a
// database.
std::string MaintenanceAuditFolder(const ParsedFlags& flags);
// With a database, a maintenance command must name where its audit line goes (--audit-log).
Result<void> CheckMaintenanceAuditLog(const ParsedFlags& flags);

}  // namespace tessra::server::cmd
