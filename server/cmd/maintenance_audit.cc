/*
 * Writes the begin and done audit lines of a maintenance command. Both lines share one request id
 * and command name so that they pair up. Begin may create the data folder first and records
 * whether it succeeded. Done reads those flags to decide whether a done line belongs anywhere.
 * Each line opens the log afresh.
 */
#include "server/cmd/maintenance_audit.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/core.h>

#include "server/service/audit_log.h"
#include "server/storage/sqlite/data_dir.h"

namespace tessra::server::cmd {
namespace {

// stat follows symbolic links, so a database reached through a link counts as present.
bool HoldsDatabase(const std::string& dataDir) {
  struct stat database {};
  return stat(storage::sqlite::DatabasePath(dataDir).c_str(), &database) == 0;
}

Result<void> WriteLine(const std::string& path, const service::AuditRecord& record) {
  TRY_ASSIGN(auto log, service::AuditLog::Open(path));
  return log->Write(record);
}

}  // namespace

// dataDir_ is declared before path_, so it is already set when path_'s default, the folder's audit
// log, is derived from it. Reordering the fields would break this.
MaintenanceAudit::MaintenanceAudit(const ParsedFlags& flags, std::string_view dataDir,
                                   std::string_view command)
    : dataDir_(dataDir),
      path_(flags.Get("audit-log", storage::sqlite::AuditLogPath(dataDir_))),
      named_(flags.Has("audit-log")),
      command_(command),
      id_(service::NewRequestId()) {}

Result<void> MaintenanceAudit::Begin() {
  // The data folder is created only when the log lives inside it. With --audit-log, the named
  // log's location is used as is.
  Result<void> written = named_ ? Result<void>() : storage::sqlite::EnsureDataDir(dataDir_);
  if (written) {
    written = WriteLine(path_, {.time = std::chrono::system_clock::now(),
                                .id = id_,
                                .phase = "begin",
                                .action = command_,
                                .actor = "admin",
                                .remote = "local"});
  }
  if (!written) {
    // refused_ makes Done write nothing, so a failed begin never gets a done line.
    refused_ = true;
    return Wrap(fmt::format("no audit line could be written to {}, so nothing was changed",
                            path_),
                std::move(written).error());
  }
  begun_ = true;
  return {};
}

void MaintenanceAudit::Done(int status) {
  // Done is skipped after a refused begin. Without a begin it is also skipped when no --audit-log
  // was named and the folder holds no database. For example, a failed read-only command in an
  // empty folder leaves no file behind.
  if (refused_ || (!begun_ && !named_ && !HoldsDatabase(dataDir_))) return;
  auto written = WriteLine(path_, {.time = std::chrono::system_clock::now(),
                                   .id = id_,
                                   .phase = "done",
                                   .action = command_,
                                   .actor = "admin",
                                   .status = status,
                                   .remote = "local"});
  // The command's work is already done, so a lost done line is only a warning and does not change
  // the exit status.
  if (!written) {
    fmt::print(stderr, "tessra-server {}: warning: no audit line written to {}: {}\n", command_,
               path_, written.error().message());
  }
}

}  // namespace tessra::server::cmd
