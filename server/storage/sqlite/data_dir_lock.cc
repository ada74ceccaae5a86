/*
 * Takes an exclusive, non-waiting flock on the folder's lock file and keeps the descriptor, so the
 * lock lasts as long as the returned object.
 */
#include "server/storage/sqlite/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/core.h>

#include <cerrno>

#include "shared/system_error.h"

namespace tessra::server::storage::sqlite {

Result<DataDirLock> DataDirLock::Acquire(const std::string& dataDir) {
  std::string path = dataDir + "/lock";
  // O_NOFOLLOW refuses a symbolic link named lock. O_CLOEXEC keeps child processes from inheriting
  // the descriptor.
  shared::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(shared::SystemError("open", path, errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for it.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(fmt::format("another tessra-server process is using {}", dataDir));
    }
    return Fail(shared::SystemError("lock", path, errno));
  }
  return DataDirLock(std::move(fd));
}

}  // namespace tessra::server::storage::sqlite
