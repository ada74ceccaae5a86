/*
 * Runs the shared StorageCases suite against a fresh SQLite backend, then tests what is particular
 * to this backend. These cover reopening, the folder lock, WAL mode, newer or first-schema
 * databases, foreign and damaged files, folder errors and a full disk. Each fixture works in its
 * own temporary folder. The full-disk test records connections through an SQLite auto extension,
 * so it can lower the writer's page limit from outside.
 */
#include "server/storage/sqlite/sqlite_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/storage/sqlite/connection.h"
#include "server/storage/sqlite/data_dir_lock.h"
#include "server/storage/sqlite/durability.h"
#include "server/storage/sqlite/migrate.h"
#include "server/storage/sqlite/schema.h"
#include "server/storage/storage_cases.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::storage::sqlite {
namespace {

using tessra::test_support::ModeOf;
using tessra::test_support::ReadFile;
using tessra::test_support::TempDir;
using tessra::test_support::WriteFile;

// Returns an aliasing shared_ptr. It points at the storage but owns Held, so the temporary folder
// lives exactly as long as the storage. Because `storage` is declared after `dir`, the storage is
// destroyed first.
std::shared_ptr<Storage> FreshSqlite() {
  struct Held {
    TempDir dir;
    std::unique_ptr<Storage> storage;
  };
  auto held = std::make_shared<Held>();
  held->storage = Must(Open(held->dir.path() + "/data"));
  return std::shared_ptr<Storage>(held, held->storage.get());
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageCases,
                         ::testing::Values(Backend{"sqlite", FreshSqlite}), BackendName);

// A connection of the test's own, beside the backend's.
Connection Raw(const std::string& path) {
  // Unlike the backend's writer this opens with SQLITE_OPEN_CREATE, so the tests can make database
  // files of their own.
  return Must(Connection::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 2000));
}

// Turns an Open result into one string, so refusals can be compared by their message.
std::string ErrorOf(const Result<std::unique_ptr<Storage>>& opened) {
  return opened ? "opened" : opened.error().message();
}

class SqliteStorageTest : public ::testing::Test {
 protected:
  TempDir temp_;
  const std::string dir_ = temp_.path() + "/data";
  const std::string db_ = dir_ + "/tessra.db";
};

TEST_F(SqliteStorageTest, ReopeningKeepsEverything) {
  {
    std::unique_ptr<Storage> s = Must(Open(dir_));
    Must(s->InitialiseKeys({.rootKeyId = "r1", .keyCheck = "c", .wrappedMacKey = "m"}));
    Must(s->CreateProject({.name = "p", .wrappedKey = "w", .rootKeyId = "r1", .created = 1},
                          {.id = "k", .project = "p", .role = "admin", .hash = "h"}));
    Must(s->AddDevice({.id = "d", .project = "p", .role = "readonly", .name = "n"}, kNoLimit));
    // A name holding a NUL byte checks that BLOB names keep every byte through the write and the
    // reopen.
    Must(s->PutSecret({.project = "p", .name = std::string("a\0b", 3), .sealed = "v", .updated = 5},
                      kNoLimit));
  }
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(db_), 0600u);

  std::unique_ptr<Storage> s = Must(Open(dir_));
  EXPECT_EQ(Must(s->LoadKeys())->rootKeyId, "r1");
  EXPECT_TRUE(Must(s->FindSetupKey("k")));
  DeviceSecretRead read = Must(s->ReadSecret("d", "p", std::string("a\0b", 3)));
  ASSERT_TRUE(read.device && read.project && read.secret);
  EXPECT_EQ(read.secret->sealed, "v");
  EXPECT_EQ(read.secret->updated, 5);
}

TEST_F(SqliteStorageTest, OneProcessAtATime) {
  std::unique_ptr<Storage> first = Must(Open(dir_));
  const std::string refusal = "another tessra-server process is using " + dir_;
  EXPECT_EQ(ErrorOf(Open(dir_)), refusal);
  Result<DataDirLock> lock = DataDirLock::Acquire(dir_);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(), refusal);

  // Once the first storage is gone, the test itself can take the lock, and while it holds the lock
  // Open is refused with the same words.
  first.reset();
  Result<DataDirLock> taken = DataDirLock::Acquire(dir_);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(ErrorOf(Open(dir_)), refusal);
}

TEST_F(SqliteStorageTest, WriteAheadLogAndFullSyncAreInForce) {
  std::unique_ptr<Storage> s = Must(Open(dir_));
  Connection raw = Raw(db_);
  Statement mode = Must(raw.Prepare("PRAGMA journal_mode"));
  ASSERT_TRUE(Must(mode.Step()));
  EXPECT_EQ(mode.Bytes(0), "wal");

  // Where WAL cannot work, the storage refuses to run rather than go on without it.
  Connection memory = Must(Connection::Open(":memory:", SQLITE_OPEN_READWRITE, 2000));
  Result<void> durable = MakeDurable(memory, "db");
  ASSERT_FALSE(durable.has_value());
  EXPECT_EQ(durable.error().message(),
            "db: the write-ahead log cannot be used (journal mode stays memory)");
}

TEST_F(SqliteStorageTest, ADatabaseOfANewerVersionIsRefusedUntouched) {
  Must(Open(dir_)).reset();
  {
    Connection raw = Raw(db_);
    // Records a step numbered 7, beyond the 2 that SchemaSteps holds.
    Must(raw.Exec("INSERT INTO schema_steps (number, applied) VALUES (7, 0)"));
  }
  const std::string before = ReadFile(db_);
  EXPECT_EQ(ErrorOf(Open(dir_)), "the database in " + dir_ +
                                     " was made by a newer tessra-server (schema 7, this "
                                     "program knows up to 2)");
  // The file is compared byte for byte, so the refusal must not have written anything.
  EXPECT_EQ(ReadFile(db_), before);
}

// Devices enrolled under the first schema come back known to no setup key.
TEST_F(SqliteStorageTest, ADatabaseOfTheFirstSchemaIsBroughtUpToDateInPlace) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  {
    Connection raw = Raw(db_);
    // first(1) applies only the first schema step, giving a database as the first release made it.
    Must(Migrate(raw, SchemaSteps().first(1), db_, "db"));
    // Seven values, because the first schema's devices table has no setup_key_id column.
    Must(raw.Exec("INSERT INTO projects VALUES (CAST('p' AS BLOB), x'77', x'7231', 1); "
                  "INSERT INTO devices VALUES (CAST('old' AS BLOB), CAST('p' AS BLOB), "
                  "CAST('readonly' AS BLOB), x'6e', x'68', 2, 3)"));
  }

  std::unique_ptr<Storage> s = Must(Open(dir_));
  Connection raw = Raw(db_);
  EXPECT_EQ(Must(QueryInt(raw, "SELECT max(number) FROM schema_steps")), 2);
  const std::vector<DeviceRow> devices = Must(s->ListDevices("p"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "old");
  EXPECT_EQ(devices[0].lastUsed, 3);
  EXPECT_EQ(devices[0].setupKeyId, "");
  Must(s->AddSetupKey({.id = "k", .project = "p", .role = "admin", .hash = "h"}));
  // The old device's setup_key_id is the empty default, not "k", so removing the key together with
  // its devices takes no device.
  EXPECT_EQ(Must(s->RemoveSetupKey("k", true)), std::vector<std::string>{});
  EXPECT_TRUE(Must(s->FindDevice("old")));
}

// Files that are not ours are refused with words about the file, and left exactly as they were.
TEST_F(SqliteStorageTest, FilesThatAreNotOursAreRefusedUntouched) {
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string want;
  };
  auto damageSchemaPage = [&] {
    Must(Open(dir_)).reset();
    std::string bytes = ReadFile(db_);
    // Overwrites the first page after SQLite's 100-byte file header, up to byte 4096, where the
    // schema is kept, while the header stays valid.
    for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\x5a';
    WriteFile(db_, bytes);
  };
  const std::vector<Case> cases = {
      {"text", [&] { WriteFile(db_, std::string(8192, 'x')); },
       db_ + " is not a tessra-server database (not an SQLite file)"},
      {"empty database of another program",
       [&] {
         Connection raw = Raw(db_);
         Must(raw.Exec("PRAGMA user_version = 3"));
       },
       db_ + " is not a tessra-server database"},
      {"tables of another program",
       [&] {
         Connection raw = Raw(db_);
         Must(raw.Exec("CREATE TABLE projects (name TEXT)"));
       },
       db_ + " is not a tessra-server database"},
      {"damaged", damageSchemaPage, db_ + " is damaged (database disk image is malformed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so one case's file cannot affect the next.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    c.make();
    const std::string before = ReadFile(db_);
    EXPECT_EQ(ErrorOf(Open(dir_)), c.want);
    EXPECT_EQ(ReadFile(db_), before);
  }
}

TEST_F(SqliteStorageTest, FoldersThatCannotHoldTheDatabase) {
  WriteFile(temp_.path() + "/file", "");
  EXPECT_EQ(ErrorOf(Open(temp_.path() + "/file")),
            "open the data folder " + temp_.path() + "/file: Not a directory");
  EXPECT_EQ(ErrorOf(Open(temp_.path() + "/missing/data")),
            "create the data folder " + temp_.path() + "/missing/data: No such file or directory");
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  // A directory where the database file should be makes the writer's open fail.
  ASSERT_EQ(mkdir(db_.c_str(), 0700), 0);
  EXPECT_EQ(ErrorOf(Open(dir_)), "open " + db_ + ": unable to open database file");
}

// Every connection the backend opens from here on, so that the test can shrink the writer's room.
std::mutex openedMutex;
std::vector<sqlite3*> opened;

// An auto extension runs for every connection opened while it is registered, so this sees the
// writer and each reader.
int RecordConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  std::lock_guard lock(openedMutex);
  opened.push_back(db);
  return SQLITE_OK;
}

TEST_F(SqliteStorageTest, AFullDiskFailsTheWriteAndTheNextOneWorksOnceThereIsRoom) {
  {
    std::lock_guard lock(openedMutex);
    opened.clear();
  }
  // Registered only around Open, so only the backend's own connections are recorded.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(RecordConnection));
  std::unique_ptr<Storage> s = Must(Open(dir_));
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RecordConnection));
  sqlite3* writer = nullptr;
  {
    std::lock_guard lock(openedMutex);
    ASSERT_FALSE(opened.empty());
    writer = opened.front();  // the writer is opened first
  }
  Must(s->CreateProject({.name = "p", .wrappedKey = "w", .rootKeyId = "r"},
                        {.id = "k", .project = "p", .role = "admin", .hash = "h"}));
  Must(s->PutSecret({.project = "p", .name = "kept", .sealed = "v", .updated = 1}, kNoLimit));

  // No page beyond those the file has: the next write that needs one finds the disk full.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  Result<bool> full = s->PutSecret(
      {.project = "p", .name = "big", .sealed = std::string(64 * 1024, 's')}, kNoLimit);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "the database in " + dir_ + ": database or disk is full");
  // The error text must not carry the secret's name.
  EXPECT_EQ(full.error().message().find("big"), std::string::npos);
  // The rolled-back write is invisible to readers, and the secret written before it is still
  // there.
  EXPECT_EQ(Must(s->ReadSecret("", "p", "big")).secret, std::nullopt);
  EXPECT_EQ(Must(s->ListSecrets("p")).size(), 1u);

  // Giving back room without reopening shows that the failed write left the writer able to commit
  // again.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA max_page_count = 1000000", nullptr, nullptr, nullptr),
            SQLITE_OK);
  Must(s->PutSecret({.project = "p", .name = "big", .sealed = std::string(64 * 1024, 's')},
                    kNoLimit));
  EXPECT_EQ(Must(s->ReadSecret("", "p", "big")).secret->sealed.size(), 64u * 1024);
  EXPECT_EQ(Must(s->ListSecrets("p")).size(), 2u);
}

}  // namespace
}  // namespace tessra::server::storage::sqlite
