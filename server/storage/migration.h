// Schema changes as numbered steps: applied in order, each in its own transaction, recorded in
// the database, never edited once released. This part knows no database; each backend keeps its
// own list of steps and runs them.
#pragma once

#include <span>
#include <string_view>

#include "shared/error.h"

namespace tessra::server::storage {

struct Migration {
  int number;            // 1, 2, 3, ... without gaps
  std::string_view sql;  // the statements of the step
};

// The steps a database still needs after its newest applied step `applied` (0 for a new one), in
// order. Fails when the database is newer than `steps` know, naming `dataName` ("the database in
// /var/lib/x"), and when `steps` are not numbered 1, 2, 3, ...
Result<std::span<const Migration>> PendingMigrations(std::span<const Migration> steps, int applied,
                                                     std::string_view dataName);

}  // namespace tessra::server::storage
