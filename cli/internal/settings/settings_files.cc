#include "cli/internal/settings/settings_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace tessra::settings {
namespace {

Error SystemError(std::string_view operation, const std::string& path, int error) {
  return Error(fmt::format("{} {}: {}", operation, path, strerror(error)));
}

Result<void> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(strerror(errno));
    text.remove_prefix(n);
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

Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int error = errno;
      close(fd);
      return Fail(SystemError("lock", path, error));
    }
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

Result<void> ReplaceFile(const std::string& path, const std::string& text) {
  mode_t mode = 0600;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Fail(SystemError("open", temporary, errno));
  auto fail = [&](std::string_view operation, int error) {
    close(fd);
    unlink(temporary.c_str());
    return Fail(SystemError(operation, temporary, error));
  };
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (auto written = WriteAll(fd, text); !written) {
    close(fd);
    unlink(temporary.c_str());
    return Fail(fmt::format("write {}: {}", temporary, written.error().message()));
  }
  // On disk before the rename, so that a crash leaves the old file or the new one.
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return Fail(SystemError("close", temporary, error));
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return Fail(SystemError("rename", path, error));
  }
  return {};
}

}  // namespace tessra::settings
