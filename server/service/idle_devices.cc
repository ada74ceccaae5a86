/*
 * Removes devices that have been idle too long and writes one audit line per removed device,
 * either once when called directly or repeatedly from a sweeper thread. The sweeper starts its
 * thread in its constructor, sweeps at once and then waits on a condition variable between sweeps.
 * The destructor sets the stop flag under the mutex, wakes the thread and joins it.
 */
#include "server/service/idle_devices.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tessra::server::service {

Result<std::size_t> RemoveIdleDevices(storage::Storage& storage, AuditLog& audit,
                                      std::chrono::system_clock::time_point now,
                                      std::chrono::seconds expiry) {
  // The cutoff is `now - expiry` in milliseconds since the epoch; with an expiry of 30 days, a
  // device last active 31 days ago falls before it.
  const storage::Millis cutoff =
      std::chrono::duration_cast<std::chrono::milliseconds>((now - expiry).time_since_epoch())
          .count();
  // A storage failure returns here, before any audit line is written.
  TRY_ASSIGN(std::vector<storage::DeviceRow> removed, storage.RemoveDevicesIdleSince(cutoff));
  std::size_t unwritten = 0;
  std::optional<Error> lastFailure;
  // Keeps going after a failed line so that every removed device still gets its attempt; only the
  // last failure is kept, as the cause.
  for (const storage::DeviceRow& device : removed) {
    // Removed by the rule, not by a request: one line each, after the fact.
    const RequestId id = NewRequestId();
    Result<void> written = audit.Write({.time = now,
                                        .id = id,
                                        .phase = "done",
                                        .action = "expire-device",
                                        .project = device.project,
                                        .actor = device.id,
                                        .status = 200,
                                        .remote = "local"});
    if (!written) {
      ++unwritten;
      lastFailure = written.error();
    }
  }
  if (lastFailure) {
    return Wrap(fmt::format("removed {} idle devices, but {} of their audit lines could not be "
                            "written",
                            removed.size(), unwritten),
                *lastFailure);
  }
  return removed.size();
}

IdleDeviceSweeper::IdleDeviceSweeper(storage::Storage& storage, AuditLog& audit,
                                     std::chrono::seconds expiry,
                                     std::function<void(const Error&)> onError)
    : storage_(storage),
      audit_(audit),
      expiry_(expiry),
      onError_(std::move(onError)),
      thread_([this] { Run(); }) {}

// Setting the flag under the mutex means Run cannot check it, miss the change and then sleep a
// full interval.
IdleDeviceSweeper::~IdleDeviceSweeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleDeviceSweeper::Run() {
  // With an expiry of 30 days this sweeps hourly; with 10 minutes, every 10 minutes.
  const std::chrono::seconds interval = std::min<std::chrono::seconds>(expiry_, std::chrono::hours(1));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The mutex is released during the sweep so the destructor can set the stop flag without
    // waiting for it.
    lock.unlock();
    Result<std::size_t> swept =
        RemoveIdleDevices(storage_, audit_, std::chrono::system_clock::now(), expiry_);
    if (!swept && onError_) onError_(Error::Wrap("removing idle devices", swept.error()));
    lock.lock();
    // The predicate ends the wait as soon as stop is set and ignores spurious wakeups.
    wake_.wait_for(lock, interval, [this] { return stopping_; });
  }
}

}  // namespace tessra::server::service
