// One SQLite connection and its prepared statements. A connection serves one thread at a time
// (it is opened without SQLite's own mutex); statements are prepared once and kept.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/error.h"

namespace tessra::server::storage::sqlite {

// The text SQLite has for a result code ("database or disk is full"): never a statement or a
// value, which a connection's own message may hold.
Error SqliteError(int code);

// A prepared statement in use: values are bound, rows stepped through, and the statement is reset
// for its next use when this goes away. Bound bytes are not copied: they must outlive it.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Bytes always go in as BLOBs, so that names compare byte by byte and may hold any byte.
  Statement& Bind(int index, std::string_view bytes);
  Statement& Bind(int index, std::int64_t number);

  // True when a row is ready, false at the end.
  Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  Result<void> Run();

  std::string Bytes(int column) const;
  std::int64_t Int(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3_stmt* stmt_;
  int bindError_ = SQLITE_OK;
};

class Connection {
 public:
  // Opens `path` with `flags` (SQLITE_OPEN_*), with a busy wait of `busyMillis`. The failure is
  // SQLite's text for it alone.
  static Result<Connection> Open(const std::string& path, int flags, int busyMillis);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  sqlite3* get() const { return db_.get(); }

  // Runs statements that take no values (schema steps, pragmas, BEGIN, COMMIT).
  Result<void> Exec(const char* sql);
  // The statement for `sql`, prepared on its first use. `sql` must outlive the connection
  // (a constant), since it is the key the statement is kept under.
  Result<Statement> Prepare(std::string_view sql);
  // Runs `sql`, a constant that takes no values and yields no rows (BEGIN, COMMIT), prepared once.
  Result<void> Run(std::string_view sql);
  // The rows the last statement inserted, changed or deleted.
  std::int64_t Changes() const;
  // Whether a transaction is open (one that failed may have been rolled back already).
  bool InTransaction() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
  std::unordered_map<std::string_view, sqlite3_stmt*> statements_;
};

// Reads the one integer an SQL query yields ("PRAGMA page_count").
Result<std::int64_t> QueryInt(Connection& db, std::string_view sql);

}  // namespace tessra::server::storage::sqlite
