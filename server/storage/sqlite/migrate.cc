#include "server/storage/sqlite/migrate.h"

#include <fmt/core.h>

#include <chrono>
#include <string>

#include "server/storage/sqlite/schema.h"

namespace tessra::server::storage::sqlite {
namespace {

// The failure of a first read of a file, in words for whoever pointed us at it.
Error DescribeUnreadable(Connection& db, std::string_view fileName) {
  // Masking drops the extended part of the code, so every corruption variant reaches the
  // SQLITE_CORRUPT case.
  int code = sqlite3_errcode(db.get()) & 0xff;
  switch (code) {
    case SQLITE_NOTADB:
      return Error(fmt::format("{} is not a tessra-server database (not an SQLite file)", fileName));
    case SQLITE_CORRUPT:
      return Error(fmt::format("{} is damaged ({})", fileName, sqlite3_errstr(code)));
    default:
      return Error::Wrap(fileName, SqliteError(code));
  }
}

Result<void> ApplyStep(Connection& db, const Migration& step) {
  // IMMEDIATE takes the write lock before the step begins, rather than at its first write.
  TRY(db.Exec("BEGIN IMMEDIATE"));
  auto body = [&]() -> Result<void> {
    // Inside the first step's transaction this creates the table together with that step; at later
    // steps it does nothing.
    TRY(db.Exec(
        "CREATE TABLE IF NOT EXISTS schema_steps ("
        "number INTEGER PRIMARY KEY, applied INTEGER NOT NULL) STRICT"));
    TRY(db.Exec(fmt::format("PRAGMA application_id = {}", kApplicationId).c_str()));
    TRY(db.Exec(std::string(step.sql).c_str()));
    TRY_ASSIGN(Statement record,
               db.Prepare("INSERT INTO schema_steps (number, applied) VALUES (?1, ?2)"));
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // `applied` holds wall-clock milliseconds since the Unix epoch.
    TRY(record.Bind(1, std::int64_t{step.number}).Bind(2, std::int64_t{now.count()}).Run());
    return db.Exec("COMMIT");
  };
  Result<void> done = body();
  // A rollback is sent only if the transaction is still open, since a failed statement may already
  // have ended it. Any error from the rollback is dropped, so the step's own error is the one
  // returned.
  if (!done && db.InTransaction()) IgnoreError(db.Exec("ROLLBACK"));
  if (!done) return Wrap(fmt::format("schema step {}", step.number), done.error());
  return {};
}

}  // namespace

Result<DatabaseState> InspectDatabase(Connection& db, std::string_view fileName) {
  Result<std::int64_t> id = QueryInt(db, "PRAGMA application_id");
  if (!id) return Fail(DescribeUnreadable(db, fileName));
  Result<std::int64_t> pages = QueryInt(db, "PRAGMA page_count");
  if (!pages) return Fail(DescribeUnreadable(db, fileName));
  // This is checked before the id, because a file with nothing written has an id of 0 and would
  // otherwise be refused.
  if (*pages == 0) return DatabaseState{.empty = true};
  if (*id != kApplicationId) {
    return Fail(fmt::format("{} is not a tessra-server database", fileName));
  }

  Result<std::int64_t> hasSteps = QueryInt(
      db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_steps'");
  if (!hasSteps) return Fail(DescribeUnreadable(db, fileName));
  // The file carries our id but has no record of its steps.
  if (*hasSteps == 0) return Fail(fmt::format("{} is damaged (no schema record)", fileName));
  // coalesce turns an empty table, where max is NULL, into 0.
  Result<std::int64_t> applied = QueryInt(db, "SELECT coalesce(max(number), 0) FROM schema_steps");
  if (!applied) return Fail(DescribeUnreadable(db, fileName));
  return DatabaseState{.applied = static_cast<int>(*applied)};
}

Result<void> Migrate(Connection& db, std::span<const Migration> steps, std::string_view fileName,
                     std::string_view dataName) {
  TRY_ASSIGN(DatabaseState state, InspectDatabase(db, fileName));
  TRY_ASSIGN(std::span<const Migration> pending,
             PendingMigrations(steps, state.applied, dataName));
  if (pending.empty()) return {};
  // Synced at every commit from the first step on (a pragma reads the file, so not before the
  // file was found to be ours).
  if (Result<void> sync = db.Exec("PRAGMA synchronous = FULL"); !sync) {
    return Wrap(fileName, sync.error());
  }
  for (const Migration& step : pending) {
    Result<void> applied = ApplyStep(db, step);
    if (!applied) return Wrap(fileName, applied.error());
  }
  return {};
}

}  // namespace tessra::server::storage::sqlite
