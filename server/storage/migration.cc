/*
 * Checks a backend's numbered schema steps and returns the steps a database still needs, given the
 * number of its newest applied step.
 */
#include "server/storage/migration.h"

#include <fmt/core.h>

#include <cstddef>

namespace tessra::server::storage {

Result<std::span<const Migration>> PendingMigrations(std::span<const Migration> steps, int applied,
                                                     std::string_view dataName) {
  // Numbering is checked before `applied`, so a bad list fails even for an up-to-date database.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].number != static_cast<int>(i) + 1) {
      return Fail(fmt::format("schema step {} is out of order", steps[i].number));
    }
  }
  const int newest = static_cast<int>(steps.size());
  if (applied > newest) {
    return Fail(fmt::format(
        "{} was made by a newer tessra-server (schema {}, this program knows up to {})", dataName,
        applied, newest));
  }
  if (applied < 0) return Fail(fmt::format("{} records an invalid schema number", dataName));
  // With 3 steps, an applied value of 1 leaves steps 2 and 3, and an applied value of 3 leaves an
  // empty span.
  return steps.subspan(static_cast<std::size_t>(applied));
}

}  // namespace tessra::server::storage
