// Brings a PostgreSQL database to the newest schema this program knows, or refuses one that a
// newer version made. Several nodes may start at once on an empty database: each step runs in a
// transaction of its own under one advisory lock, and reads the schema number again under it,
// so the schema is made once and the others find it done.
#pragma once

#include <span>
#include <string_view>

#include "server/storage/migration.h"
#include "server/storage/postgres/connection.h"

namespace tessra::server::storage::postgres {

// The newest step applied is recorded in the one-row table tessra_schema. Failures name the
// database as `dataName`.
Result<void> Migrate(Connection& db, std::span<const Migration> steps, std::string_view dataName,
                     Deadline deadline);

}  // namespace tessra::server::storage::postgres
