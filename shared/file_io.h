// Whole-file reads and writes with errors that name the operation, the path and the system's
// reason ("open tessra.yaml: No such file or directory").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::shared {

Result<std::string> ReadFile(const std::string& path);

// The same, but a file that does not exist gives nullopt instead of a failure.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Everything readable from `fd` up to its end; the failure is the system's reason alone.
Result<std::string> ReadAll(int fd);

// Writes all of `bytes` to `fd`, however many writes that takes; the failure is the system's
// reason alone.
Result<void> WriteAll(int fd, std::string_view bytes);

// Creates `path` with `mode` (less the umask) and writes `contents`. Fails, touching nothing,
// when any directory entry of that name exists, even a dangling symbolic link; a file that
// cannot be written in full is removed again.
Result<void> CreateNewFile(const std::string& path, std::string_view contents, mode_t mode);

}  // namespace tessra::shared
