#include "cli/internal/process/signal_forwarder.h"

#include "cli/internal/process/fatal_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace tessra::process {
namespace {

// The once-only queue's slot: 0 while empty, then the first SIGINT's or SIGTERM's number,
// flagged when it came from the kernel to the whole process group. It is never emptied again,
// which is what makes every later one a discarded one.
std::atomic<int> queued_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "touched by a signal handler");
constexpr int kGroupWide = 1 << 16;

// Arrivals not yet passed on of each signal but SIGINT and SIGTERM that would otherwise end us
// while the child runs, indexed by signal number: each arrival is passed on.
std::array<std::atomic<int>, _NSIG> arrivals{};

// Posted by the handler (sem_post may be called there) to wake the forwarder.
sem_t wakeup;

// Held while the child is being started and while the forwarder signals it, so that the
// forwarder waits for a child in the making and the child is not reaped while being signalled.
std::mutex target_mutex;
pid_t target = 0;

void OnSignal(int signo, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const bool group_wide = info->si_code == SI_KERNEL;
  if (signo == SIGINT || signo == SIGTERM) {
    int empty = 0;
    if (queued_signal.compare_exchange_strong(empty, signo | (group_wide ? kGroupWide : 0))) {
      sem_post(&wakeup);
    }
  } else if (!group_wide) {
    // One sent to the whole group has already reached the child.
    arrivals[signo].fetch_add(1);
    sem_post(&wakeup);
  }
  errno = saved_errno;
}

// A child that has already ended but is not yet reaped ignores it; nothing to report.
void SignalTarget(int signo) {
  if (target > 0) kill(target, signo);
}

void ForwardSignals() {
  bool first_taken = false;
  for (;;) {
    while (sem_wait(&wakeup) != 0) {
    }
    std::lock_guard lock(target_mutex);
    if (const int entry = queued_signal.load(); !first_taken && entry != 0) {
      first_taken = true;
      if (!(entry & kGroupWide)) SignalTarget(entry);
    }
    for (const int signo : FatalSignals()) {
      for (int n = arrivals[signo].exchange(0); n > 0; --n) SignalTarget(signo);
    }
  }
}

}  // namespace

void StartSignalForwarder() {
  static std::once_flag started;
  std::call_once(started, [] {
    sem_init(&wakeup, 0, 0);
    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signo : FatalSignals()) sigaction(signo, &action, nullptr);
    // Never stopped: it ends with the process.
    std::thread(ForwardSignals).detach();
  });
}

Result<pid_t> StartForwardTarget(const std::function<Result<pid_t>()>& start) {
  std::lock_guard lock(target_mutex);
  auto child = start();
  if (child) target = *child;
  return child;
}

void ClearForwardTarget() {
  std::lock_guard lock(target_mutex);
  target = 0;
}

}  // namespace tessra::process
