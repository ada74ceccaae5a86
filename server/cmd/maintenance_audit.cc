#include "server/cmd/maintenance_audit.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/core.h>

#include "server/service/audit_log.h"

namespace tessra::server::cmd {

void AuditMaintenance(const ParsedFlags& flags, std::string_view dataDir,
                      std::string_view command, int status, std::string_view project) {
  struct stat folder {};
  if (!flags.Has("audit-log") && stat(std::string(dataDir).c_str(), &folder) != 0) return;
  const std::string target = flags.Get("audit-log", fmt::format("{}/audit.log", dataDir));
  auto log = service::AuditLog::Open(target);
  Result<void> written = log ? (*log)->Write({.time = std::chrono::system_clock::now(),
                                              .action = command,
                                              .project = project,
                                              .actor = "admin",
                                              .status = status,
                                              .remote = "local"})
                             : Result<void>(std::unexpected(log.error()));
  if (!written) {
    fmt::print(stderr, "tessra-server {}: warning: no audit line written to {}: {}\n", command,
               target, written.error().message());
  }
}

}  // namespace tessra::server::cmd
