// The settings that make an answered write survive a crash: the write-ahead log and a sync of
// it at every commit. Both are read back, since SQLite silently keeps another journal mode where
// WAL cannot work (an in-memory database, a file system without shared memory).
#pragma once

#include <string_view>

#include "server/storage/sqlite/connection.h"

namespace tessra::server::storage::sqlite {

// Sets WAL and synchronous=FULL on the writer and checks that both took. The WAL file is kept
// under 64 MiB after each checkpoint; SQLite's own automatic checkpoint (every 1000 pages) runs
// after commits. Failures name the file as `fileName`.
Result<void> MakeDurable(Connection& db, std::string_view fileName);

}  // namespace tessra::server::storage::sqlite
