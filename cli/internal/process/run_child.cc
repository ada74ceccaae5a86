#include "cli/internal/process/run_child.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fmt/core.h>

#include "cli/internal/process/signal_forwarder.h"
#include "cli/internal/process/spawn_child.h"
#include "shared/quote.h"
#include "shared/system_error.h"

namespace tessra::process {
namespace {

using shared::SystemError;

// A parent that started us with SIGCHLD ignored would make the kernel reap our child by
// itself and lose its exit status.
void KeepChildStatus() {
  struct sigaction current {};
  sigaction(SIGCHLD, nullptr, &current);
  const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
  if (!ignored && !(current.sa_flags & SA_NOCLDWAIT)) return;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(SIGCHLD, &defaults, nullptr);
}

// The status this process ends with for a child's end.
int ExitStatusFor(const siginfo_t& ended) {
  return ended.si_code == CLD_EXITED ? ended.si_status : 255;
}

}  // namespace

Result<int> RunChild(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) {
  TRY_ASSIGN(const ChildCommand command, PrepareChild(path, argv, env));
  KeepChildStatus();
  StartSignalForwarder();
  TRY_ASSIGN(const pid_t child, StartForwardTarget([&] { return SpawnChild(command); }));

  // Wait without reaping, so the id stays ours until the forwarder can no longer use it.
  siginfo_t ended{};
  int waited;
  do {
    waited = waitid(P_PID, child, &ended, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  const int wait_error = errno;
  ClearForwardTarget();
  if (waited != 0) {
    return Wrap(fmt::format("waiting for {}", shared::Quote(path)), SystemError(wait_error));
  }
  siginfo_t reaped{};
  while (waitid(P_PID, child, &reaped, WEXITED) != 0 && errno == EINTR) {
  }
  return ExitStatusFor(ended);
}

}  // namespace tessra::process
