#include "server/storage/sqlite/reader_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "server/storage/sqlite/connection.h"
#include "server/storage/storage_cases.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::storage::sqlite {
namespace {

using namespace std::chrono_literals;
using tessra::test_support::TempDir;

// A database of one number in the given journal mode, and a writer of the test's own beside the
// pool's readers. Its commits are counted only when the test says so (pool.Committed()), which
// shows whether a reader kept its transaction or began anew.
struct Database {
  explicit Database(const char* journalMode = "PRAGMA journal_mode = WAL")
      : path(dir.path() + "/db"),
        writer(Must(Connection::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0))) {
    Must(writer.Exec(journalMode));
    Must(writer.Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (0)"));
  }
  void Set(int value) {
    Must(writer.Exec(("UPDATE t SET v = " + std::to_string(value)).c_str()));
  }
  // Whether a checkpoint could copy every frame of the WAL into the database: not while a reader
  // keeps a snapshot older than the last commit.
  bool WalFullyCheckpointed() {
    int frames = -1, copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(writer.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames,
                                        &copied),
              SQLITE_OK);
    return frames > 0 && copied == frames;
  }

  TempDir dir;
  std::string path;
  Connection writer;
};

std::int64_t ReadValue(ReaderPool& pool) {
  ReaderPool::Lease lease = Must(pool.Acquire());
  return Must(QueryInt(lease.connection(), "SELECT v FROM t"));
}

TEST(ReaderPool, AReaderKeepsItsSnapshotUntilACommitIsCounted) {
  Database db;
  ReaderPool pool(db.path, 1h);
  EXPECT_EQ(ReadValue(pool), 0);
  db.Set(1);
  EXPECT_EQ(ReadValue(pool), 0) << "the transaction was not kept";
  pool.Committed();
  EXPECT_EQ(ReadValue(pool), 1) << "a counted commit did not end the transaction";

  // Another thread's reader begins with what is there, and a count on any thread reaches every
  // reader.
  db.Set(2);
  std::thread([&] {
    EXPECT_EQ(ReadValue(pool), 2);
    db.Set(3);
    EXPECT_EQ(ReadValue(pool), 2);
    pool.Committed();
  }).join();
  EXPECT_EQ(ReadValue(pool), 3);

  // A read that failed gives its transaction up, so the next one begins anew.
  db.Set(4);
  Must(pool.Acquire()).Abandon();
  EXPECT_EQ(ReadValue(pool), 4);
}

TEST(ReaderPool, RefusesADatabaseNotInWalMode) {
  // There a kept read transaction would hold off every writer.
  Database db("PRAGMA journal_mode = DELETE");
  ReaderPool pool(db.path, 1h);
  Result<ReaderPool::Lease> lease = pool.Acquire();
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message(), "its journal mode is delete, not wal");
}

// Reader A is leased first and held; reader B (this thread) is left idle after A was leased,
// with a snapshot older than A's. Once the checkpoint gets past B's snapshot, a sweep has ended
// B, and that sweep found A idle at least as long: only the lease kept A's transaction.
TEST(ReaderPool, ASweepEndsIdleTransactionsButNotOneInUse) {
  Database db;
  ReaderPool pool(db.path, 20ms);
  std::latch leased(1), written(1), readInLease(1), checked(1);
  std::thread holder([&] {
    ReaderPool::Lease lease = Must(pool.Acquire());
    leased.count_down();
    written.wait();
    // Its snapshot is taken at its first read, after the write.
    EXPECT_EQ(Must(QueryInt(lease.connection(), "SELECT v FROM t")), 1);
    readInLease.count_down();
    checked.wait();
    EXPECT_TRUE(lease.connection().InTransaction()) << "a transaction in use was ended";
  });

  leased.wait();
  EXPECT_EQ(ReadValue(pool), 0);
  db.Set(1);
  written.count_down();
  readInLease.wait();

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool swept = false;
  while (!(swept = db.WalFullyCheckpointed()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  checked.count_down();
  holder.join();
  ASSERT_TRUE(swept) << "the idle reader's transaction was not ended";
  // Nothing was counted: only a transaction begun anew sees the write.
  EXPECT_EQ(ReadValue(pool), 1);
}

}  // namespace
}  // namespace tessra::server::storage::sqlite
