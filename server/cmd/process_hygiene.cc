/*
 * HardenProcess stops at the first call that fails and wraps its errno. The mmap threshold is set
 * through glibc's mallopt, and its result is ignored.
 */
#include "server/cmd/process_hygiene.h"

#include <errno.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "shared/system_error.h"

namespace tessra::server::cmd {

Result<void> HardenProcess() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Wrap("marking the process not dumpable", shared::SystemError(errno));
  }
  // Both the soft and the hard limit are 0, so an unprivileged process cannot raise the limit
  // again.
  const rlimit noCore{0, 0};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0) {
    return Wrap("switching core files off", shared::SystemError(errno));
  }
  return {};
}

void ReturnLargeBuffersToTheSystem() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace tessra::server::cmd
