// Whole-file reads and writes with errors that name the operation, the path and the system's
// reason ("open tessra.yaml: No such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::shared {

// The most that the files a user points tessra at (project file, settings file) may hold, so
// that an endless one such as /dev/zero fails instead of filling memory.
inline constexpr std::size_t kLocalFileMaxMiB = 16;

// With `max_mib`, a file longer than that fails the read with "file larger than <n> MiB".
Result<std::string> ReadFile(const std::string& path,
                             std::optional<std::size_t> max_mib = std::nullopt);

// The same, but a file that does not exist gives nullopt instead of a failure.
Result<std::optional<std::string>> ReadFileIfExists(
    const std::string& path, std::optional<std::size_t> max_mib = std::nullopt);

// Everything readable from `fd` up to its end; the failure is the system's reason alone, or,
// past `max_mib`, "file larger than <n> MiB" after reading at most one buffer beyond it.
Result<std::string> ReadAll(int fd, std::optional<std::size_t> max_mib = std::nullopt);

// Writes all of `bytes` to `fd`, however many writes that takes; the failure is the system's
// reason alone.
Result<void> WriteAll(int fd, std::string_view bytes);

// Creates `path` with `mode` (less the umask) and writes `contents`. Fails, touching nothing,
// when any directory entry of that name exists, even a dangling symbolic link; a file that
// cannot be written in full is removed again.
Result<void> CreateNewFile(const std::string& path, std::string_view contents, mode_t mode);

// Makes the entries of a folder (a file created or renamed into it) survive a crash.
Result<void> SyncDir(const std::string& dir);

// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string ParentDir(const std::string& path);

}  // namespace tessra::shared
