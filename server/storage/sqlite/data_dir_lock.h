// The lock that keeps a data folder to one process at a time: `serve`, `restore` and
// `rotate-root-key` take it; `backup` does not, since it runs beside `serve`. Held as long as the
// object lives; the system releases it when the process ends, however it ends.
#pragma once

#include <string>
#include <utility>

#include "shared/error.h"
#include "shared/unique_fd.h"

namespace tessra::server::storage::sqlite {

class DataDirLock {
 public:
  // Takes the lock on `dataDir/lock` (creating the file, 0600), or fails at once with "another
  // tessra-server process is using DIR" when someone holds it. The folder must exist.
  static Result<DataDirLock> Acquire(const std::string& dataDir);

 private:
  explicit DataDirLock(shared::UniqueFd fd) : fd_(std::move(fd)) {}

  shared::UniqueFd fd_;
};

}  // namespace tessra::server::storage::sqlite
