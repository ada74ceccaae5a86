// File-system steps of saving the settings: the folder, an exclusive lock around
// load-modify-save, and replacing the file in one step so that readers and crashes never see a
// half-written one.
#pragma once

#include <string>

#include "shared/error.h"

namespace tessra::settings {

// Creates `path` and its missing parents with mode 0700 (less the umask).
Result<void> MakeDirectories(const std::string& path);

// Holds an exclusive flock on a lock file until destroyed. Other savers wait; readers do not
// take it, since the file they read is always complete.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Writes `text` to a temporary file beside `path` and renames it over `path`. The new file
// keeps the mode of the one it replaces, or gets 0600.
Result<void> ReplaceFile(const std::string& path, const std::string& text);

}  // namespace tessra::settings
