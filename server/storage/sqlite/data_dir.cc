/*
 * Names the files of the data folder and checks the folder itself. EnsureDataDir creates it or
 * accepts an existing directory, and IsEmptyDataDir tells whether anything beyond the lock file
 * and the audit log is in it.
 */
#include "server/storage/sqlite/data_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "shared/file_io.h"
#include "shared/system_error.h"

namespace tessra::server::storage::sqlite {

std::string DatabasePath(const std::string& dataDir) { return dataDir + "/tessra.db"; }

std::string AuditLogPath(const std::string& dataDir) { return dataDir + "/audit.log"; }

Result<void> EnsureDataDir(const std::string& dataDir) {
  // After a new folder is made, its parent is synced so that the new entry survives a crash.
  if (mkdir(dataDir.c_str(), 0700) == 0) return shared::SyncDir(shared::ParentDir(dataDir));
  if (errno != EEXIST) return Fail(shared::SystemError("create the data folder", dataDir, errno));
  struct stat st{};
  if (stat(dataDir.c_str(), &st) != 0) return Fail(shared::SystemError("open", dataDir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(shared::SystemError("open the data folder", dataDir, ENOTDIR));
  }
  return {};
}

Result<bool> IsEmptyDataDir(const std::string& dataDir) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dataDir.c_str()), closedir);
  if (!dir) return Fail(shared::SystemError("open", dataDir, errno));
  // readdir returns null both at the end and on an error; only a changed errno tells the two
  // apart.
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != "lock" && name != "audit.log") return false;
  }
  if (errno != 0) return Fail(shared::SystemError("read", dataDir, errno));
  return true;
}

}  // namespace tessra::server::storage::sqlite
