#include "shared/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "shared/system_error.h"

namespace tessra::shared {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::Close() {
  if (fd_ < 0) return {};
  if (close(release()) != 0) return Fail(SystemError(errno));
  return {};
}

}  // namespace tessra::shared
