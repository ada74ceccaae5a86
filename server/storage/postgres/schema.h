// The PostgreSQL schema as numbered steps: the tables and meaning of the SQLite backend's, with
// names, ids and sealed values as bytea (compared and ordered byte by byte).
#pragma once

#include <span>

#include "server/storage/migration.h"

namespace tessra::server::storage::postgres {

std::span<const Migration> SchemaSteps();

}  // namespace tessra::server::storage::postgres
