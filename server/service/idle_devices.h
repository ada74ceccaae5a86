// Devices whose refresh token went unused too long are removed: every TESSRA_KEY run enrolls a
// device, so without this a project's devices would only grow. The service refuses such a
// device on its next refresh; these remove the rest, off the request path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "server/service/audit_log.h"
#include "server/storage/storage.h"
#include "shared/error.h"

namespace tessra::server::service {

// Removes every device whose last activity lies more than `expiry` before `now`, writing one
// audit line for each ("expire-device", its project, the device as actor). Returns how many
// went; a failure of the storage removes nothing, and a line that cannot be written is reported
// after the removal, which it cannot undo.
Result<std::size_t> RemoveIdleDevices(storage::Storage& storage, AuditLog& audit,
                                      std::chrono::system_clock::time_point now,
                                      std::chrono::seconds expiry);

// Runs RemoveIdleDevices on a thread of its own at once and then every `expiry`, but at least
// hourly, until it goes away. Failures go to `onError`.
class IdleDeviceSweeper {
 public:
  IdleDeviceSweeper(storage::Storage& storage, AuditLog& audit, std::chrono::seconds expiry,
                    std::function<void(const Error&)> onError);
  IdleDeviceSweeper(const IdleDeviceSweeper&) = delete;
  IdleDeviceSweeper& operator=(const IdleDeviceSweeper&) = delete;
  // Waits for a sweep under way to end.
  ~IdleDeviceSweeper();

 private:
  void Run();

  storage::Storage& storage_;
  AuditLog& audit_;
  const std::chrono::seconds expiry_;
  const std::function<void(const Error&)> onError_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts after everything it uses
};

}  // namespace tessra::server::service
