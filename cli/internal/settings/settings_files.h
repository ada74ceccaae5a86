// File-system steps of reading and saving the settings: the folder, an exclusive lock around
// load-modify-save, and replacing the file in one step so that readers and crashes never see a
// half-written one. Whoever can write the folder or the file could re-point a project's
// credentials, so a folder or file that another user owns, or that group or others can write,
// is neither read nor written.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shared/error.h"
#include "shared/unique_fd.h"

namespace tessra::settings {

// A folder held open, so that every step works in the folder that was checked even when its
// path is re-pointed meanwhile.
struct Folder {
  shared::UniqueFd fd;
  std::string path;

  std::string PathOf(const std::string& name) const { return path + "/" + name; }
};

// Creates `path` and its missing parents with mode 0700 (less the umask).
Result<void> MakeDirectories(const std::string& path);

// Opens the folder `path`; a symbolic link to it is followed only when the user or root owns
// the link. Fails with "<path> is a symbolic link owned by another user", "<path> is owned by
// another user" or "<path> is writable by group or others"; a folder that does not exist gives
// nullopt.
Result<std::optional<Folder>> OpenFolder(const std::string& path);

// The contents of `name` in `folder`; nullopt when there is no such file. The file is checked
// as the folder is.
Result<std::optional<std::string>> ReadFileIfExists(const Folder& folder, const std::string& name);
// The same in the folder `dir`, opened and checked first; nullopt when there is no such folder.
// A folder that cannot be opened fails as opening the file by its path would.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& dir,
                                                    const std::string& name);

// Takes an exclusive flock on the lock file `name` in `folder`, held until the descriptor
// closes; a symbolic link of that name is refused, never followed. Other savers wait, up to
// `wait`; readers do not take it, since the file they read is always complete.
Result<shared::UniqueFd> LockFile(const Folder& folder, const std::string& name,
                                  std::chrono::milliseconds wait);

// Writes `text` to a temporary file in `folder` and renames it over `name`. The new file keeps
// the permission bits of the one it replaces, less set-id, sticky and group or other write
// bits, or gets 0600. An existing file is checked as the folder is.
Result<void> ReplaceFile(const Folder& folder, const std::string& name, const std::string& text);

}  // namespace tessra::settings
