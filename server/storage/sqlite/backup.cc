#include "server/storage/sqlite/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "server/storage/migration.h"
#include "server/storage/sqlite/connection.h"
#include "server/storage/sqlite/data_dir.h"
#include "server/storage/sqlite/data_dir_lock.h"
#include "server/storage/sqlite/migrate.h"
#include "server/storage/sqlite/schema.h"
#include "shared/file_io.h"
#include "shared/system_error.h"
#include "shared/unique_fd.h"

namespace tessra::server::storage::sqlite {
namespace {

constexpr int kCopyBusyMillis = 2000;

// A file made beside its destination and removed again unless it was renamed into place.
class PendingFile {
 public:
  static Result<PendingFile> Beside(const std::string& destination) {
    std::string path = destination + ".tmp-XXXXXX";
    int fd = mkstemp(path.data());  // 0600
    if (fd < 0) return Fail(shared::SystemError("create", path, errno));
    return PendingFile(std::move(path), shared::UniqueFd(fd));
  }
  PendingFile(PendingFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), placed_(other.placed_) {
    other.placed_ = true;
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() {
    if (!placed_) unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // Syncs the contents, hands the file to `owner` when we may, renames it to `destination` and
  // syncs the folder, so the rename survives a crash.
  Result<void> Place(const std::string& destination, std::optional<uid_t> owner,
                     std::optional<gid_t> group) {
    if (owner && fchown(fd_.get(), *owner, group.value_or(static_cast<gid_t>(-1))) != 0) {
      return Fail(shared::SystemError("change the owner of", path_, errno));
    }
    if (fsync(fd_.get()) != 0) return Fail(shared::SystemError("sync", path_, errno));
    if (Result<void> closed = fd_.Close(); !closed) {
      return Wrap(fmt::format("close {}", path_), closed.error());
    }
    if (rename(path_.c_str(), destination.c_str()) != 0) {
      return Fail(shared::SystemError("rename", path_, errno));
    }
    placed_ = true;
    return shared::SyncDir(shared::ParentDir(destination));
  }

 private:
  PendingFile(std::string path, shared::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  shared::UniqueFd fd_;
  bool placed_ = false;
};

// Opens a database that is ours at a schema this program knows, naming it `fileName` in
// failures; a damaged one is refused too when `checkWhole` (a full read of every page).
Result<Connection> OpenOurs(const std::string& path, int flags, std::string_view fileName,
                            bool checkWhole) {
  Result<Connection> opened = Connection::Open(path, flags, kCopyBusyMillis);
  if (!opened) return Wrap(fmt::format("open {}", fileName), opened.error());
  Connection db = std::move(*opened);
  TRY_ASSIGN(DatabaseState state, InspectDatabase(db, fileName));
  if (state.empty) return Fail(fmt::format("{} is not a tessra-server database", fileName));
  TRY(PendingMigrations(SchemaSteps(), state.applied, fileName));
  if (checkWhole) {
    TRY_ASSIGN(Statement check, db.Prepare("PRAGMA quick_check"));
    Result<bool> row = check.Step();
    if (!row || !*row || check.Bytes(0) != "ok") {
      return Fail(fmt::format("{} is damaged", fileName));
    }
  }
  return db;
}

// Copies every page of `source` into the empty file at `path` in one step, so the copy is one
// snapshot however much the source is written meanwhile. The copy keeps a rollback journal: one
// self-contained file. Failures are about the copy; the caller names it.
Result<void> CopyDatabase(Connection& source, const std::string& path) {
  TRY_ASSIGN(Connection copy, Connection::Open(path, SQLITE_OPEN_READWRITE, kCopyBusyMillis));
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (backup == nullptr) return Fail(SqliteError(sqlite3_errcode(copy.get())));
  int stepped = sqlite3_backup_step(backup, -1);
  int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return Fail(SqliteError(stepped));
  if (finished != SQLITE_OK) return Fail(SqliteError(finished));
  return copy.Exec("PRAGMA journal_mode = DELETE");
}

struct Owner {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// Who files made for the data folder belong to: its owner, when we run as root (a backup timer
// may); otherwise whoever we are.
Result<Owner> DataDirOwner(const std::string& dataDir) {
  if (geteuid() != 0) return Owner{};
  struct stat st{};
  if (stat(dataDir.c_str(), &st) != 0) return Fail(shared::SystemError("open", dataDir, errno));
  return Owner{st.st_uid, st.st_gid};
}

}  // namespace

Result<void> Backup(const std::string& dataDir, const std::string& file) {
  const std::string path = DatabasePath(dataDir);
  if (access(path.c_str(), F_OK) != 0) {
    return Fail(shared::SystemError("open the database", path, errno));
  }
  TRY_ASSIGN(Connection source, OpenOurs(path, SQLITE_OPEN_READWRITE, path, false));
  TRY(source.Exec("PRAGMA query_only = ON"));
  TRY_ASSIGN(Owner owner, DataDirOwner(dataDir));
  TRY_ASSIGN(PendingFile copy, PendingFile::Beside(file));
  if (Result<void> copied = CopyDatabase(source, copy.path()); !copied) {
    return Wrap(fmt::format("copy {} to {}", path, copy.path()), copied.error());
  }
  return copy.Place(file, owner.uid, owner.gid);
}

Result<void> Restore(const std::string& file, const std::string& dataDir) {
  auto refuseFilled = [&]() -> Result<void> {
    TRY_ASSIGN(bool empty, IsEmptyDataDir(dataDir));
    if (!empty) {
      return Fail(fmt::format("{} is not empty: a restore fills only an empty folder", dataDir));
    }
    return {};
  };
  if (access(file.c_str(), F_OK) != 0) return Fail(shared::SystemError("open", file, errno));
  // Checked before the folder is made, so that a bad backup leaves nothing behind.
  TRY_ASSIGN(Connection source, OpenOurs(file, SQLITE_OPEN_READONLY, file, true));
  if (access(dataDir.c_str(), F_OK) == 0) TRY(refuseFilled());
  TRY(EnsureDataDir(dataDir));
  TRY_ASSIGN(DataDirLock lock, DataDirLock::Acquire(dataDir));
  TRY(refuseFilled());  // again under the lock: someone may have filled it meanwhile

  const std::string path = DatabasePath(dataDir);
  TRY_ASSIGN(Owner owner, DataDirOwner(dataDir));
  TRY_ASSIGN(PendingFile copy, PendingFile::Beside(path));
  if (Result<void> copied = CopyDatabase(source, copy.path()); !copied) {
    return Wrap(fmt::format("copy {} to {}", file, copy.path()), copied.error());
  }
  return copy.Place(path, owner.uid, owner.gid);
}

}  // namespace tessra::server::storage::sqlite
