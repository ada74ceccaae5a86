// The data folder of the SQLite backend: what is in it and how its files are made durable.
#pragma once

#include <string>

#include "shared/error.h"

namespace tessra::server::storage::sqlite {

// The database file inside the data folder.
std::string DatabasePath(const std::string& dataDir);
// The audit log inside the data folder, where it is unless --audit-log names another place.
std::string AuditLogPath(const std::string& dataDir);

// Creates the folder (0700) when it is absent; its parent must exist. A folder already there is
// taken as it is; anything else of that name is refused.
Result<void> EnsureDataDir(const std::string& dataDir);

// Whether the folder holds nothing but a lock file and an audit log (what a restore may fill:
// the log may hold the restore's own first line, or those of one that failed).
Result<bool> IsEmptyDataDir(const std::string& dataDir);

}  // namespace tessra::server::storage::sqlite
