// The SQLite database's schema, as numbered steps, and the mark that tells our files apart.
#pragma once

#include <cstdint>
#include <span>

#include "server/storage/migration.h"

namespace tessra::server::storage::sqlite {

// In the file header (PRAGMA application_id) from the first step on: an SQLite file without it
// belongs to something else. "tsra" read as a big-endian number.
inline constexpr std::int32_t kApplicationId = 0x74737261;

// Every step, in order; append new ones, never edit a released one.
std::span<const Migration> SchemaSteps();

}  // namespace tessra::server::storage::sqlite
