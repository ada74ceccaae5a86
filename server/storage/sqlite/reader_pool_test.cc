#include "server/storage/sqlite/reader_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "server/storage/sqlite/connection.h"
#include "server/storage/storage_cases.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::storage::sqlite {
namespace {

using namespace std::chrono_literals;
using tessra::test_support::TempDir;

// A database of one number in the given journal mode, and a writer beside the pool's readers.
struct Database {
  explicit Database(const char* journalMode)
      : path(dir.path() + "/db"),
        writer(Must(Connection::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0))) {
    Must(writer.Exec(journalMode));
    Must(writer.Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (0)"));
  }
  void Set(int value) {
    Must(writer.Exec(("UPDATE t SET v = " + std::to_string(value)).c_str()));
  }

  TempDir dir;
  std::string path;
  Connection writer;
};

std::int64_t ReadValue(ReaderPool& pool) {
  ReaderPool::Lease lease = Must(pool.Acquire());
  return Must(QueryInt(lease.connection(), "SELECT v FROM t"));
}

TEST(ReaderPool, EachReadSeesEveryCommitMadeBeforeIt) {
  for (const char* mode : {"PRAGMA journal_mode = WAL", "PRAGMA journal_mode = DELETE"}) {
    SCOPED_TRACE(mode);
    Database db(mode);
    ReaderPool pool(db.path);
    EXPECT_EQ(ReadValue(pool), 0);
    for (int value = 1; value <= 5; ++value) {
      db.Set(value);
      EXPECT_EQ(ReadValue(pool), value);
      EXPECT_EQ(ReadValue(pool), value);
    }
    // The same from another thread, whose reader began before the last commit.
    std::thread([&] {
      EXPECT_EQ(ReadValue(pool), 5);
      db.Set(6);
      EXPECT_EQ(ReadValue(pool), 6);
    }).join();
    EXPECT_EQ(ReadValue(pool), 6);
  }
}

TEST(ReaderPool, KeepsATransactionWhileNothingIsCommitted) {
  Database db("PRAGMA journal_mode = WAL");
  ReaderPool pool(db.path, 1h);
  ReadValue(pool);
  ReaderPool::Lease lease = Must(pool.Acquire());
  EXPECT_TRUE(lease.connection().InTransaction());
  lease.Abandon();
  EXPECT_FALSE(lease.connection().InTransaction());
}

// Whether a checkpoint can empty the WAL within `wait`: not while a reader keeps a transaction.
bool WalEmptiedWithin(Database& db, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    int rc = sqlite3_wal_checkpoint_v2(db.writer.get(), "main", SQLITE_CHECKPOINT_TRUNCATE,
                                       nullptr, nullptr);
    if (rc == SQLITE_OK) return std::filesystem::file_size(db.path + "-wal") == 0;
    EXPECT_EQ(rc, SQLITE_BUSY);
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(ReaderPool, ATransactionLeftIdleIsEndedButNotOneInUse) {
  Database db("PRAGMA journal_mode = WAL");
  ReaderPool pool(db.path, 20ms);
  {
    ReaderPool::Lease lease = Must(pool.Acquire());
    Must(QueryInt(lease.connection(), "SELECT v FROM t"));
    db.Set(1);
    EXPECT_FALSE(WalEmptiedWithin(db, 200ms)) << "a reader in use keeps its transaction";
    EXPECT_TRUE(lease.connection().InTransaction());
  }
  EXPECT_TRUE(WalEmptiedWithin(db, 10s)) << "the idle reader's transaction was not ended";
  EXPECT_EQ(ReadValue(pool), 1);
}

}  // namespace
}  // namespace tessra::server::storage::sqlite
