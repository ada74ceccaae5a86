// File-system steps of saving the settings: the folder, an exclusive lock around
// load-modify-save, and replacing the file in one step so that readers and crashes never see a
// half-written one.
#pragma once

#include <string>

#include "shared/error.h"
#include "shared/unique_fd.h"

namespace tessra::settings {

// Creates `path` and its missing parents with mode 0700 (less the umask).
Result<void> MakeDirectories(const std::string& path);

// Takes an exclusive flock on the lock file `path`, held until the descriptor closes. Other
// savers wait; readers do not take it, since the file they read is always complete.
Result<shared::UniqueFd> LockFile(const std::string& path);

// Writes `text` to a temporary file beside `path` and renames it over `path`. The new file
// keeps the mode of the one it replaces, or gets 0600.
Result<void> ReplaceFile(const std::string& path, const std::string& text);

}  // namespace tessra::settings
