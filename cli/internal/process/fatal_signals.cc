#include "cli/internal/process/fatal_signals.h"

#include <atomic>

namespace tessra::process {
namespace {

std::atomic<void (*)()> cleanup_before_death{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read by a signal handler");

void CleanUpAndEnd(int signo) {
  if (void (*cleanup)() = cleanup_before_death.load()) cleanup();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(signo, &defaults, nullptr);
  // Blocked while this handler runs: delivered, with its default action, once it returns.
  raise(signo);
}

}  // namespace

const std::vector<int>& FatalSignals() {
  static const std::vector<int> signals = [] {
    std::vector<int> list = {SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP, SIGUSR1,   SIGUSR2,
                             SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    // Below SIGRTMIN the C library keeps real-time signals for itself.
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) list.push_back(signo);
    return list;
  }();
  return signals;
}

sigset_t FatalSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : FatalSignals()) sigaddset(&set, signo);
  return set;
}

void RunBeforeFatalSignals(void (*cleanup)()) {
  const bool installed = cleanup_before_death.exchange(cleanup) != nullptr;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = CleanUpAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int signo : FatalSignals()) {
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    // One ignored from the start (nohup's SIGHUP) must stay harmless.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    sigaction(signo, &action, nullptr);
  }
}

}  // namespace tessra::process
