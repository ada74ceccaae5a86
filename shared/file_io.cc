/*
 * Implements whole-file reads and writes on raw descriptors. ReadAll and WriteAll loop over read
 * and write, retrying on EINTR, until end of file or until no bytes are left. The path-based
 * functions open the file and call them, then prefix the bare system reason with the operation and
 * the path. ReadFile is ReadFileIfExists with a missing file turned back into an open failure.
 */
#include "shared/file_io.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>

#include "shared/system_error.h"
#include "shared/unique_fd.h"

namespace tessra::shared {

Result<std::string> ReadAll(int fd, std::optional<std::size_t> max_mib) {
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno));
    }
    // The limit is checked in bytes before appending. With max_mib 1, up to 1048576 bytes pass,
    // and a read that would make 1048577 fails, so at most one buffer beyond the limit is read.
    if (max_mib && contents.size() + static_cast<size_t>(n) > (*max_mib << 20)) {
      return Fail(fmt::format("file larger than {} MiB", *max_mib));
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
}

Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno));
    }
    // A short write drops only what was written, and the rest is tried again, so a later refusal
    // reports its own errno.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path,
                                                    std::optional<std::size_t> max_mib) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only ENOENT means absent; any other open failure is reported.
    if (errno == ENOENT) return std::nullopt;
    return Fail(SystemError("open", path, errno));
  }
  auto contents = ReadAll(fd.get(), max_mib);
  if (!contents) return Wrap(fmt::format("read {}", path), std::move(contents).error());
  return std::optional<std::string>(std::move(*contents));
}

Result<std::string> ReadFile(const std::string& path, std::optional<std::size_t> max_mib) {
  TRY_ASSIGN(std::optional<std::string> contents, ReadFileIfExists(path, max_mib));
  if (!contents) return Fail(SystemError("open", path, ENOENT));
  return std::move(*contents);
}

Result<void> CreateNewFile(const std::string& path, std::string_view contents, mode_t mode) {
  // O_EXCL also refuses a symbolic link, dangling or not, so nothing outside is ever written.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return Fail(SystemError("open", path, errno));
  Result<void> written = WriteAll(fd.get(), contents);
  // A failed close counts as a failed write. On either failure the file just created is unlinked.
  if (written) written = fd.Close();
  if (!written) {
    unlink(path.c_str());
    return Wrap(fmt::format("write {}", path), std::move(written).error());
  }
  return {};
}

Result<void> SyncDir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", dir, errno));
  if (fsync(fd.get()) != 0) return Fail(SystemError("sync", dir, errno));
  return {};
}

std::string ParentDir(const std::string& path) {
  // Examples: "a/b" gives "a", "/etc" gives "/", and "x" gives ".".
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tessra::shared
