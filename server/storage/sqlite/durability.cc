#include "server/storage/sqlite/durability.h"

#include <fmt/core.h>

#include <string>

namespace tessra::server::storage::sqlite {
namespace {

constexpr std::int64_t kSyncFull = 2;

// Both setting and asking for journal_mode answer with one row naming the mode in force.
Result<std::string> JournalMode(Connection& db, std::string_view sql) {
  TRY_ASSIGN(Statement stmt, db.Prepare(sql));
  TRY_ASSIGN(bool row, stmt.Step());
  if (!row) return Fail("no answer");
  return stmt.Bytes(0);
}

}  // namespace

Result<void> MakeDurable(Connection& db, std::string_view fileName) {
  auto apply = [&]() -> Result<void> {
    TRY(db.Exec("PRAGMA synchronous = FULL"));
    // What the set answers is dropped; the separate read below is what decides.
    TRY(JournalMode(db, "PRAGMA journal_mode = WAL"));
    // 67108864 bytes is 64 MiB.
    TRY(db.Exec("PRAGMA journal_size_limit = 67108864"));
    TRY_ASSIGN(std::string mode, JournalMode(db, "PRAGMA journal_mode"));
    if (mode != "wal") {
      return Fail(fmt::format("the write-ahead log cannot be used (journal mode stays {})", mode));
    }
    // synchronous reads back as a number, and FULL is 2.
    TRY_ASSIGN(std::int64_t sync, QueryInt(db, "PRAGMA synchronous"));
    if (sync != kSyncFull) {
      return Fail(fmt::format("synchronous=FULL did not take (it is {})", sync));
    }
    return {};
  };
  Result<void> done = apply();
  if (!done) return Wrap(fileName, done.error());
  return {};
}

}  // namespace tessra::server::storage::sqlite
