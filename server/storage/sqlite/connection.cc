/*
 * Wraps one SQLite handle and caches its prepared statements. Open configures the library once and
 * opens the handle, and Prepare compiles each SQL text on first use and keeps it in `statements_`.
 * Each Statement then borrows one cached handle, keeps the first bind failure to report at Step,
 * and resets the handle when it goes away. The handles are finalized only with the Connection, so
 * no Statement may outlive it. Run and QueryInt combine Prepare and Step for one-shot statements.
 */
#include "server/storage/sqlite/connection.h"

#include <utility>

namespace tessra::server::storage::sqlite {

Error SqliteError(int code) { return Error(sqlite3_errstr(code)); }

// The moved-from Statement is left with a null handle, so only the new one resets the shared
// cached statement when it goes away.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), bindError_(other.bindError_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Resetting lets the next Prepare of the same text start from its first row. Clearing the
  // bindings keeps it from reading bytes that were bound without a copy and may be gone.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::Bind(int index, std::string_view bytes) {
  // A null pointer would bind NULL instead of an empty BLOB.
  const char* data = bytes.empty() ? "" : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC);
  // Only the first failure is kept, so a chain of Binds reports the earliest one when Step runs.
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t number) {
  int rc = sqlite3_bind_int64(stmt_, index, number);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Result<bool> Statement::Step() {
  // A statement with a failed bind is never executed; the bind's error is returned instead.
  if (bindError_ != SQLITE_OK) return Fail(SqliteError(bindError_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(rc));
}

Result<void> Statement::Run() {
  for (;;) {
    // Any rows are stepped past and dropped until the end; the first error ends the loop.
    TRY_ASSIGN(bool row, Step());
    if (!row) return {};
  }
}

std::string Statement::Bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // Both NULL and a zero-length value come back empty, so IsNull is what tells them apart.
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::Open(const std::string& path, int flags, int busyMillis) {
  // SQLite counts every allocation under one process-wide mutex unless told not to: readers on
  // several threads would queue there for statistics nobody reads. Only possible before the
  // library's first use, hence once, here.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  sqlite3* raw = nullptr;
  // NOMUTEX is added to whatever flags the caller gives, so every connection relies on one thread
  // at a time.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 may hand back a handle even when it fails; wrapping it before the check lets
  // Closer release it.
  Connection db(raw);  // closes even a handle that failed to open
  if (rc != SQLITE_OK) return Fail(SqliteError(rc));
  // Errors then carry extended codes; a caller that wants the primary code masks it with 0xff, as
  // the migration code does.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busyMillis);
  return db;
}

Connection::~Connection() {
  // This runs before the `db_` member is destroyed, so every cached statement is finalized before
  // the handle is closed.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
}

Result<void> Connection::Exec(const char* sql) {
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(rc));
  return {};
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  // Every call for the same text yields a Statement over the same handle, so one must be finished
  // before the next is used.
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    // A failed prepare is not cached, so the next call for that text tries again.
    if (rc != SQLITE_OK) return Fail(SqliteError(rc));
    it = statements_.emplace(sql, stmt).first;
  }
  return Statement(it->second);
}

std::int64_t Connection::Changes() const { return sqlite3_changes64(db_.get()); }

Result<void> Connection::Run(std::string_view sql) {
  TRY_ASSIGN(Statement stmt, Prepare(sql));
  return stmt.Run();
}

// Autocommit is off exactly while a transaction is open.
bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

Result<std::int64_t> QueryInt(Connection& db, std::string_view sql) {
  TRY_ASSIGN(Statement stmt, db.Prepare(sql));
  TRY_ASSIGN(bool row, stmt.Step());
  // A query that yields no row is a failure, not zero.
  if (!row) return Fail("no answer");
  return stmt.Int(0);
}

}  // namespace tessra::server::storage::sqlite
