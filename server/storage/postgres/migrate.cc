#include "server/storage/postgres/migrate.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace tessra::server::storage::postgres {
namespace {

// Taken by every step, so that two nodes never apply one at the same time. The lock waits at
// most this long (for another node's step, or for a table another session holds).
constexpr const char* kStepLock =
    "BEGIN; SET LOCAL lock_timeout = '5s'; SELECT pg_advisory_xact_lock(8387236824412651521); "
    "CREATE TABLE IF NOT EXISTS tessra_schema ("
    "only_row integer PRIMARY KEY CHECK (only_row = 1), number bigint NOT NULL)";
constexpr const char* kHasSchemaTable = "SELECT to_regclass('tessra_schema') IS NOT NULL";
constexpr const char* kReadNumber = "SELECT number FROM tessra_schema";
constexpr const char* kCommitStep = "COMMIT";
constexpr const char* kRollbackStep = "ROLLBACK";

// The newest step recorded, 0 for a database without the record (text results).
Result<int> ReadNumber(Connection& db, Deadline deadline) {
  TRY_ASSIGN(Rows rows, db.Execute(kReadNumber, deadline));
  if (rows.size() == 0) return 0;
  std::string text = rows.Bytes(0, 0);
  int number = -1;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

Result<int> AppliedBeforeLock(Connection& db, Deadline deadline) {
  TRY_ASSIGN(Rows has, db.Execute(kHasSchemaTable, deadline));
  if (has.size() != 1 || has.Bytes(0, 0) != "t") return 0;
  return ReadNumber(db, deadline);
}

Result<void> ApplyStep(Connection& db, std::span<const Migration> steps, const Migration& step,
                       std::string_view dataName, Deadline deadline) {
  TRY(db.Execute(kStepLock, deadline));
  // Another node may have applied this step (or more) while this one waited for the lock.
  TRY_ASSIGN(int applied, ReadNumber(db, deadline));
  TRY(PendingMigrations(steps, applied, dataName));
  if (applied < step.number) {
    const std::string sql(step.sql);
    TRY(db.Execute(sql.c_str(), deadline));
    const std::string record = fmt::format(
        "INSERT INTO tessra_schema (only_row, number) VALUES (1, {}) "
        "ON CONFLICT (only_row) DO UPDATE SET number = excluded.number",
        step.number);
    TRY(db.Execute(record.c_str(), deadline));
  }
  TRY(db.Execute(kCommitStep, deadline));
  return {};
}

}  // namespace

Result<void> Migrate(Connection& db, std::span<const Migration> steps, std::string_view dataName,
                     Deadline deadline) {
  TRY_ASSIGN(int applied, AppliedBeforeLock(db, deadline));
  TRY_ASSIGN(std::span<const Migration> pending, PendingMigrations(steps, applied, dataName));
  for (const Migration& step : pending) {
    Result<void> done = ApplyStep(db, steps, step, dataName, deadline);
    if (done) continue;
    if (db.InTransaction()) IgnoreError(db.Execute(kRollbackStep, deadline));
    // The newer-schema refusal already names the database.
    if (done.error().message().starts_with(dataName)) return done;
    return Wrap(fmt::format("{}: schema step {}", dataName, step.number), done.error());
  }
  return {};
}

}  // namespace tessra::server::storage::postgres
