#include "server/cmd/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace tessra::server::cmd {
namespace {

sigset_t ServingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockServingSignals() {
  // A shell starts background jobs with SIGINT ignored, and an ignored signal is dropped before
  // sigwait could take it: restore the defaults first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = ServingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStop(const std::function<void()>& onHangUp) {
  const sigset_t set = ServingSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal != SIGHUP) return;
    if (onHangUp) onHangUp();
  }
}

}  // namespace tessra::server::cmd
