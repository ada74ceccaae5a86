#include "cli/internal/settings/settings_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "shared/file_io.h"
#include "shared/system_error.h"

namespace tessra::settings {
namespace {

using shared::SystemError;
using shared::UniqueFd;

// Refuses what another user could have written: their own folder or file, or one open to
// writing by group or others.
Result<void> CheckPrivate(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid()) return Fail(fmt::format("{} is owned by another user", path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format("{} is writable by group or others", path));
  }
  return {};
}

// The same for what `fd` has open.
Result<void> CheckPrivate(const UniqueFd& fd, const std::string& path) {
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  return CheckPrivate(st, path);
}

// The folder `path`, a final symbolic link followed only when the user or root owns it: whoever
// else owns the link chose where the settings go. The link's text is read from the link that
// was checked and resolved from the folder holding it, so a link swapped meanwhile is never
// followed. nullopt when nothing is there; `error_path` names the failure of an open.
Result<std::optional<UniqueFd>> OpenThroughOwnLink(const std::string& path,
                                                   const std::string& error_path) {
  const size_t slash = path.find_last_of('/');
  const std::string parent_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
  UniqueFd parent(open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd entry;
  if (parent) {
    entry.reset(openat(parent.get(), path.substr(slash + 1).c_str(),
                       O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!entry) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(SystemError("open", error_path, errno));
  }
  struct stat st;
  if (fstat(entry.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISLNK(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) return Fail(SystemError("open", error_path, ENOTDIR));
    return std::optional(std::move(entry));
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Fail(fmt::format("{} is a symbolic link owned by another user", path));
  }
  char target[PATH_MAX];
  const ssize_t length = readlinkat(entry.get(), "", target, sizeof target - 1);
  if (length < 0) return Fail(SystemError("readlink", path, errno));
  target[length] = '\0';
  UniqueFd folder(openat(parent.get(), target, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(SystemError("open", error_path, errno));
  }
  return std::optional(std::move(folder));
}

// `error_path` names the failure of the open itself.
Result<std::optional<Folder>> OpenFolderNaming(const std::string& path,
                                               const std::string& error_path) {
  TRY_ASSIGN(std::optional<UniqueFd> fd, OpenThroughOwnLink(path, error_path));
  if (!fd) return std::nullopt;
  TRY(CheckPrivate(*fd, path));
  return Folder{.fd = std::move(*fd), .path = path};
}

// A new empty file beside `name`, under a name not taken yet; nothing is created through a
// symbolic link.
Result<std::pair<UniqueFd, std::string>> CreateTemporary(const Folder& folder,
                                                         const std::string& name) {
  const std::string stem = fmt::format("{}.{}.", name, getpid());
  for (int attempt = 0;; ++attempt) {
    std::string temporary = stem + std::to_string(attempt);
    UniqueFd fd(openat(folder.fd.get(), temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair(std::move(fd), std::move(temporary));
    if (errno != EEXIST || attempt == 100) {
      return Fail(SystemError("open", folder.PathOf(temporary), errno));
    }
  }
}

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

Result<std::optional<Folder>> OpenFolder(const std::string& path) {
  return OpenFolderNaming(path, path);
}

Result<std::optional<std::string>> ReadFileIfExists(const Folder& folder, const std::string& name) {
  const std::string path = folder.PathOf(name);
  UniqueFd fd(openat(folder.fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(SystemError("open", path, errno));
  }
  TRY(CheckPrivate(fd, path));
  auto contents = shared::ReadAll(fd.get(), shared::kLocalFileMaxMiB);
  if (!contents) return Wrap("read " + path, std::move(contents).error());
  return std::optional<std::string>(std::move(*contents));
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& dir,
                                                    const std::string& name) {
  TRY_ASSIGN(std::optional<Folder> folder, OpenFolderNaming(dir, dir + "/" + name));
  if (!folder) return std::nullopt;
  return ReadFileIfExists(*folder, name);
}

Result<UniqueFd> LockFile(const Folder& folder, const std::string& name,
                          std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const std::string path = folder.PathOf(name);
  // With O_NOFOLLOW a symbolic link fails the open, so nothing is created at its target.
  UniqueFd fd(
      openat(folder.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(SystemError("open", path, errno));
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::milliseconds pause(1);
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SystemError("lock", path, errno));
    const Clock::time_point now = Clock::now();
    if (now >= deadline)
      return Fail(fmt::format("another process holds the settings lock {}", path));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return fd;
}

Result<void> ReplaceFile(const Folder& folder, const std::string& name, const std::string& text) {
  const std::string path = folder.PathOf(name);
  mode_t mode = 0600;
  struct stat st;
  if (fstatat(folder.fd.get(), name.c_str(), &st, 0) == 0) {
    // Group and other write bits were refused here; set-id and sticky bits are never kept.
    TRY(CheckPrivate(st, path));
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return Fail(SystemError("stat", path, errno));
  }
  TRY_ASSIGN(auto created, CreateTemporary(folder, name));
  auto& [fd, temporary] = created;
  Result<void> replaced = FillTemporary(std::move(fd), folder.PathOf(temporary), mode, text);
  if (replaced &&
      renameat(folder.fd.get(), temporary.c_str(), folder.fd.get(), name.c_str()) != 0) {
    replaced = Fail(SystemError("rename", path, errno));
  }
  if (!replaced) unlinkat(folder.fd.get(), temporary.c_str(), 0);
  return replaced;
}

}  // namespace tessra::settings
