// backup and restore: copies of a data folder's database, taken beside a running server and put
// back into an empty folder.
#include <fmt/core.h>

#include "server/cmd/handlers.h"
#include "server/cmd/maintenance_audit.h"
#include "server/storage/sqlite/backup.h"

namespace tessra::server::cmd {
namespace {

// Zero or two positionals both fail with the count, such as "got 2 arguments".
Result<std::string> OnlyArgument(const ParsedFlags& flags) {
  if (flags.Positional().size() != 1) {
    return Fail(fmt::format("wants exactly one FILE, got {} arguments",
                            flags.Positional().size()));
  }
  return flags.Positional().front();
}

CommandResult TakeBackup(const ParsedFlags& flags) {
  auto file = OnlyArgument(flags);
  // A wrong argument count is a usage failure, kept apart from the run failures that follow.
  if (!file) return UsageFailure(file.error().message());
  const std::string dataDir = flags.Get("data", kDefaultDataDir);
  // Backup reads from dataDir and writes FILE; its error is passed on as it is.
  if (auto copied = storage::sqlite::Backup(dataDir, *file); !copied) {
    return RunFailure(std::move(copied).error());
  }
  fmt::print("backed up {} to {}\n", dataDir, *file);
  return 0;
}

CommandResult RestoreBackup(const ParsedFlags& flags, MaintenanceAudit& audit) {
  auto file = OnlyArgument(flags);
  if (!file) return UsageFailure(file.error().message());
  const std::string dataDir = flags.Get("data", kDefaultDataDir);
  // The audit is begun before Restore touches the folder; if Begin fails, the data is left alone.
  if (auto begun = audit.Begin(); !begun) return RunFailure(begun.error());
  if (auto restored = storage::sqlite::Restore(*file, dataDir); !restored) {
    return RunFailure(std::move(restored).error());
  }
  fmt::print("restored {} into {}\n", *file, dataDir);
  // The warning goes to standard error, so standard output holds only the one result line.
  fmt::print(stderr,
             "tessra-server restore: devices and setup keys revoked after the backup was taken "
             "are valid again; revoke them anew\n");
  return 0;
}

}  // namespace

CommandResult RunBackup(const ParsedFlags& flags, const Environment&) {
  // The data folder is read with the same default as TakeBackup uses, so Audited and the command
  // name the same folder. Backup's lambda takes no audit; restore's takes one.
  return Audited(flags, flags.Get("data", kDefaultDataDir), "backup",
                 [&] { return TakeBackup(flags); });
}

CommandResult RunRestore(const ParsedFlags& flags, const Environment&) {
  return Audited(flags, flags.Get("data", kDefaultDataDir), "restore",
                 [&](MaintenanceAudit& audit) { return RestoreBackup(flags, audit); });
}

}  // namespace tessra::server::cmd
