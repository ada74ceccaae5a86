// rotate-root-key: every key wrapped anew under a new root key, in one transaction.
#include <unistd.h>

#include <fmt/core.h>

#include "server/cmd/credentials.h"
#include "server/cmd/handlers.h"
#include "server/cmd/maintenance_audit.h"
#include "server/cmd/storage_target.h"
#include "server/service/root_key_file.h"
#include "server/service/root_key_rotation.h"

namespace tessra::server::cmd {
namespace {

CommandResult Rotate(const ParsedFlags& flags, const Environment& environment,
                     MaintenanceAudit& audit) {
  const std::string oldPath = RootKeyPath(flags, environment);
  const std::string newPath = flags.Get("new-root-key-file");
  if (oldPath.empty() || newPath.empty()) {
    return UsageFailure("--root-key-file OLD and --new-root-key-file NEW are required");
  }
  auto target = StorageTargetOf(flags);
  if (!target) return UsageFailure(target.error().message());
  auto oldKey = service::ReadRootKeyFile(oldPath, target->dataDir);
  if (!oldKey) return RunFailure(oldKey.error());
  // Opening a folder's database may bring its schema up to date: a change already.
  if (auto begun = audit.Begin(); !begun) return RunFailure(begun.error());
  // A data folder's lock keeps every server away while the rotation runs. A database's servers
  // run on: the rotation holds the row of the current root key, and a server refuses to wrap a
  // new project's key under a root key that is no longer current.
  auto storage = OpenStorage(*target);
  if (!storage) return RunFailure(storage.error());
  if (auto reachable = storage->storage->Ping(); !reachable) return RunFailure(reachable.error());
  // The new key is on disk, synced, before anything is sealed under it.
  if (auto made = service::CreateRootKeyFile(newPath); !made) return RunFailure(made.error());
  auto newKey = service::ReadRootKeyFile(newPath, target->dataDir);
  if (!newKey) return RunFailure(newKey.error());
  auto oldId = service::RotateRootKey(*storage->storage, *oldKey, *newKey);
  if (!oldId) {
    // Nothing was sealed under the new key: take it back, so that a retry can make it again.
    unlink(newPath.c_str());
    return RunFailure(oldId.error());
  }
  fmt::print("every key is wrapped under {} now (key {}); the old key was {}\n", newPath,
             service::RootKeyId(*newKey), *oldId);
  fmt::print("keep the old key as long as backups made before now\n");
  if (!target->database.empty()) {
    fmt::print("restart every server with the new key file now: until then each refuses what "
               "needs the new key\n");
  }
  return 0;
}

}  // namespace

CommandResult RunRotateRootKey(const ParsedFlags& flags, const Environment& environment) {
  if (auto named = CheckMaintenanceAuditLog(flags); !named) {
    return UsageFailure(named.error().message());
  }
  return Audited(flags, MaintenanceAuditFolder(flags), "rotate-root-key",
                 [&](MaintenanceAudit& audit) { return Rotate(flags, environment, audit); });
}

}  // namespace tessra::server::cmd
