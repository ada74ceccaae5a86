#include "cli/internal/settings/settings_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "shared/file_io.h"
#include "shared/system_error.h"

namespace tessra::settings {
namespace {

using shared::SystemError;
using shared::UniqueFd;

// Gives the temporary file its mode and contents, on disk, and closes it.
Result<void> FillTemporary(UniqueFd fd, const std::string& temporary, mode_t mode,
                           std::string_view text) {
  if (fchmod(fd.get(), mode) != 0) return Fail(SystemError("chmod", temporary, errno));
  if (auto written = shared::WriteAll(fd.get(), text); !written) {
    return Wrap("write " + temporary, std::move(written).error());
  }
  // On disk before the rename, so that a crash leaves the old file or the new one.
  if (fsync(fd.get()) != 0) return Fail(SystemError("sync", temporary, errno));
  if (auto closed = fd.Close(); !closed) {
    return Wrap("close " + temporary, std::move(closed).error());
  }
  return {};
}

}  // namespace

Result<void> MakeDirectories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(MakeDirectories(path.substr(0, slash)));
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir", path, errno));
  }
  return {};
}

Result<UniqueFd> LockFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(SystemError("open", path, errno));
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(SystemError("lock", path, errno));
  }
  return fd;
}

Result<void> ReplaceFile(const std::string& path, const std::string& text) {
  mode_t mode = 0600;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string temporary = path + ".XXXXXX";
  UniqueFd fd(mkstemp(temporary.data()));
  if (!fd) return Fail(SystemError("open", temporary, errno));
  Result<void> replaced = FillTemporary(std::move(fd), temporary, mode, text);
  if (replaced && rename(temporary.c_str(), path.c_str()) != 0) {
    replaced = Fail(SystemError("rename", path, errno));
  }
  if (!replaced) unlink(temporary.c_str());
  return replaced;
}

}  // namespace tessra::settings
