#include "cli/internal/process/signal_forwarder.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace tessra::process {
namespace {

// The queue's slot: 0 while empty, then the first signal's number, flagged when it came from
// the kernel to the whole process group. It is never emptied again, which is what makes every
// later signal a discarded one.
std::atomic<int> queued_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "touched by a signal handler");
constexpr int kGroupWide = 1 << 16;

// Posted by the handler (sem_post may be called there) to wake the forwarder.
sem_t wakeup;

// Held while the child is being started and while the forwarder signals it, so that the
// forwarder waits for a child in the making and the child is not reaped while being signalled.
std::mutex target_mutex;
pid_t target = 0;

void OnSignal(int signo, siginfo_t* info, void*) {
  const int saved_errno = errno;
  int empty = 0;
  const int entry = signo | (info->si_code == SI_KERNEL ? kGroupWide : 0);
  if (queued_signal.compare_exchange_strong(empty, entry)) sem_post(&wakeup);
  errno = saved_errno;
}

void ForwardFirstSignal() {
  while (sem_wait(&wakeup) != 0) {
  }
  const int entry = queued_signal.load();
  if (entry & kGroupWide) return;
  std::lock_guard lock(target_mutex);
  // A child that has already ended but is not yet reaped ignores it; nothing to report.
  if (target > 0) kill(target, entry);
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
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Never stopped: it ends after forwarding, or with the process.
    std::thread(ForwardFirstSignal).detach();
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
