#include "server/cmd/maintenance_audit.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/core.h>

#include "server/service/audit_log.h"
#include "server/storage/sqlite/data_dir.h"

namespace tessra::server::cmd {

void AuditMaintenance(const ParsedFlags& flags, std::string_view dataDir,
                      std::string_view command, int status, const AuditSubject& subject) {
  // A folder without a database is not a data folder (yet): a file made there would be the
  // stranger's, and would keep an empty folder from being restored into.
  struct stat database {};
  if (!flags.Has("audit-log") &&
      stat(storage::sqlite::DatabasePath(std::string(dataDir)).c_str(), &database) != 0) {
    return;
  }
  const std::string logPath = flags.Get("audit-log", fmt::format("{}/audit.log", dataDir));
  auto log = service::AuditLog::Open(logPath);
  Result<void> written = log ? (*log)->Write({.time = std::chrono::system_clock::now(),
                                              .action = command,
                                              .project = subject.project,
                                              .actor = "admin",
                                              .target = subject.target,
                                              .status = status,
                                              .remote = "local"})
                             : Result<void>(std::unexpected(log.error()));
  if (!written) {
    fmt::print(stderr, "tessra-server {}: warning: no audit line written to {}: {}\n", command,
               logPath, written.error().message());
  }
}

}  // namespace tessra::server::cmd
