// rotate-root-key: every key wrapped anew under a new root key, in one transaction, while no
// server holds the data folder.
#include <unistd.h>

#include <fmt/core.h>

#include "server/cmd/credentials.h"
#include "server/cmd/handlers.h"
#include "server/cmd/maintenance_audit.h"
#include "server/service/root_key_file.h"
#include "server/service/root_key_rotation.h"
#include "server/storage/sqlite/sqlite_storage.h"

namespace tessra::server::cmd {
namespace {

CommandResult Rotate(const ParsedFlags& flags, const Environment& environment) {
  const std::string oldPath = RootKeyPath(flags, environment);
  const std::string newPath = flags.Get("new-root-key-file");
  if (oldPath.empty() || newPath.empty()) {
    return UsageFailure("--root-key-file OLD and --new-root-key-file NEW are required");
  }
  const std::string dataDir = flags.Get("data", kDefaultDataDir);
  auto oldKey = service::ReadRootKeyFile(oldPath, dataDir);
  if (!oldKey) return RunFailure(oldKey.error());
  // The storage holds the folder's lock: a running server refuses the rotation, and no server
  // starts while it runs.
  auto storage = storage::sqlite::Open(dataDir);
  if (!storage) return RunFailure(storage.error());
  // The new key is on disk, synced, before anything is sealed under it.
  if (auto made = service::CreateRootKeyFile(newPath); !made) return RunFailure(made.error());
  auto newKey = service::ReadRootKeyFile(newPath, dataDir);
  if (!newKey) return RunFailure(newKey.error());
  auto oldId = service::RotateRootKey(**storage, *oldKey, *newKey);
  if (!oldId) {
    // Nothing was sealed under the new key: take it back, so that a retry can make it again.
    unlink(newPath.c_str());
    return RunFailure(oldId.error());
  }
  fmt::print("every key is wrapped under {} now (key {}); the old key was {}\n", newPath,
             service::RootKeyId(*newKey), *oldId);
  fmt::print("keep the old key as long as backups made before now\n");
  return 0;
}

}  // namespace

CommandResult RunRotateRootKey(const ParsedFlags& flags, const Environment& environment) {
  return Audited(flags, flags.Get("data", kDefaultDataDir), "rotate-root-key",
                 [&] { return Rotate(flags, environment); });
}

}  // namespace tessra::server::cmd
