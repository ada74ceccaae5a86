// Brings an SQLite database to the newest schema this program knows, or refuses it untouched:
// a file that is not SQLite, a damaged one, one of another program, or one a newer version made.
#pragma once

#include <span>
#include <string_view>

#include "server/storage/migration.h"
#include "server/storage/sqlite/connection.h"

namespace tessra::server::storage::sqlite {

struct DatabaseState {
  bool empty = false;  // a new file: nothing written yet
  int applied = 0;     // the newest schema step it records
};

// What the file behind `db` holds. Failures name the file as `fileName`.
Result<DatabaseState> InspectDatabase(Connection& db, std::string_view fileName);

// Inspects the database and applies the steps it lacks, each in its own transaction that also
// records it. A database newer than `steps` is refused before anything is written; the refusal
// names it as `dataName`.
Result<void> Migrate(Connection& db, std::span<const Migration> steps, std::string_view fileName,
                     std::string_view dataName);

}  // namespace tessra::server::storage::sqlite
