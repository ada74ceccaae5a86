// Where a command finds the data: a data folder (SQLite, one server) or a PostgreSQL database
// that several servers share.
#pragma once

#include <memory>
#include <string>

#include "server/cmd/command.h"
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

// Opens the data: a folder takes its lock (no second server or maintenance command meanwhile);
// a database is migrated when it answers, and is not an error when it does not (every call
// then fails until it does).
Result<OpenedStorage> OpenStorage(const StorageTarget& target);

}  // namespace tessra::server::cmd
