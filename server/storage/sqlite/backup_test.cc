/*
 * Tests backup and restore of the SQLite data folder. They take consistent copies while another
 * thread writes secrets. They check that a restore refuses filled folders, and refuses files that
 * are not our databases without leaving anything behind. They also check that a backup fails when
 * the folder holds no database. Each test works inside its own temporary folder, with `dir_` as
 * the data folder under it.
 */
#include "server/storage/sqlite/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fmt/core.h>
#include <thread>

#include "server/storage/sqlite/data_dir.h"
#include "server/storage/sqlite/sqlite_storage.h"
#include "server/storage/storage_cases.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::storage::sqlite {
namespace {

using tessra::test_support::ModeOf;
using tessra::test_support::TempDir;
using tessra::test_support::WriteFile;

// Sorts the entry names so that tests can compare listings regardless of directory iteration
// order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BackupTest : public ::testing::Test {
 protected:
  TempDir temp_;
  const std::string dir_ = temp_.path() + "/data";
};

// Backups taken while another thread writes are each one moment of the database: the secrets
// are written in order, so a copy holds exactly the first n of them.
TEST_F(BackupTest, BackupsWhileWritingAreConsistentAndRestoreIntoAnEmptyFolder) {
  std::unique_ptr<Storage> s = Must(Open(dir_));
  Must(s->CreateProject({.name = "p", .wrappedKey = "w", .rootKeyId = "r"},
                        {.id = "k", .project = "p", .role = "admin", .hash = "h"}));
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  // The writer stops on the flag, on the first failed write, or after 100000 secrets. `written`
  // counts only secrets actually stored, which is what the main thread waits on.
  std::thread writer([&] {
    for (int i = 0; writing && i < 100000; ++i) {
      if (!s->PutSecret({.project = "p", .name = fmt::format("{:06}", i), .sealed = "v"},
                        kNoLimit)) {
        break;
      }
      ++written;
    }
  });
  const std::string backups = temp_.path() + "/backups";
  ASSERT_EQ(mkdir(backups.c_str(), 0700), 0);
  for (int round = 0; round < 3; ++round) {
    while (written < (round + 1) * 20) std::this_thread::yield();
    Must(Backup(dir_, backups + "/copy-" + std::to_string(round)));
  }
  writing = false;
  writer.join();

  EXPECT_EQ(Entries(backups), (std::vector<std::string>{"copy-0", "copy-1", "copy-2"}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string copy = backups + "/copy-" + std::to_string(round);
    EXPECT_EQ(ModeOf(copy), 0600u);
    const std::string restored = temp_.path() + "/restored-" + std::to_string(round);
    Must(Restore(copy, restored));
    std::unique_ptr<Storage> r = Must(Open(restored));
    std::vector<SecretListing> listing = Must(r->ListSecrets("p"));
    ASSERT_GE(listing.size(), std::size_t((round + 1) * 20));
    // Names are zero-padded to six digits, so position i must hold name i. A copy must therefore
    // list 000000, 000001 and so on, and any gap or extra secret fails at its index.
    for (std::size_t i = 0; i < listing.size(); ++i) {
      EXPECT_EQ(listing[i].name, fmt::format("{:06}", i));
    }
    EXPECT_TRUE(Must(r->FindSetupKey("k")));
  }
  // A second backup to the same name replaces the first whole.
  Must(Backup(dir_, backups + "/copy-0"));
  // Still three entries: replacing copy-0 leaves no temporary file beside it.
  EXPECT_EQ(Entries(backups).size(), 3u);
}

TEST_F(BackupTest, RestoreRefusesAFilledFolderAndBadFilesChangingNothing) {
  Must(Open(dir_)).reset();
  const std::string copy = temp_.path() + "/copy";
  Must(Backup(dir_, copy));

  // A folder holding anything else at all, a running server's folder included.
  const std::string filled = temp_.path() + "/filled";
  ASSERT_EQ(mkdir(filled.c_str(), 0700), 0);
  WriteFile(filled + "/notes", "mine");
  Result<void> refused = Restore(copy, filled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            filled + " is not empty: a restore fills only an empty folder");
  EXPECT_EQ(Entries(filled), std::vector<std::string>{"notes"});
  std::unique_ptr<Storage> serving = Must(Open(dir_));
  // dir_ already holds a database and is held open by `serving`, so this restore is refused too.
  EXPECT_FALSE(Restore(copy, dir_).has_value());

  // A file that is not a backup of ours leaves no folder behind.
  const std::string text = temp_.path() + "/text";
  WriteFile(text, std::string(4096, 't'));
  const std::string target = temp_.path() + "/target";
  struct Case {
    std::string file, want;
  };
  for (const Case& c : {Case{text, text + " is not a tessra-server database (not an SQLite file)"},
                        Case{temp_.path() + "/absent",
                             "open " + temp_.path() + "/absent: No such file or directory"}}) {
    Result<void> bad = Restore(c.file, target);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), c.want);
    // The backup is checked before the folder would be made, so no target folder appears.
    EXPECT_FALSE(std::filesystem::exists(target));
  }

  // An empty folder is filled, and so is one that holds nothing but its audit log.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  Must(Restore(copy, target));
  Must(Open(target)).reset();
  const std::string logged = temp_.path() + "/logged";
  ASSERT_EQ(mkdir(logged.c_str(), 0700), 0);
  // A folder holding only its audit log still counts as empty for a restore.
  WriteFile(AuditLogPath(logged), "{}\n");
  Must(Restore(copy, logged));
  Must(Open(logged)).reset();
}

TEST_F(BackupTest, BackupNeedsADatabase) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  Result<void> none = Backup(dir_, temp_.path() + "/copy");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "open the database " + dir_ + "/tessra.db: No such file or directory");
  // Only `data` remains: neither the copy nor a temporary file was created.
  EXPECT_EQ(Entries(temp_.path()), std::vector<std::string>{"data"});
}

}  // namespace
}  // namespace tessra::server::storage::sqlite
