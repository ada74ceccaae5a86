// init: the root key and an empty database sealed under it, each made once.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "server/cmd/credentials.h"
#include "server/cmd/handlers.h"
#include "server/cmd/maintenance_audit.h"
#include "server/http/status.h"
#include "server/service/audit_log.h"
#include "server/service/root_key_file.h"
#include "server/service/secrets_service.h"
#include "server/storage/sqlite/sqlite_storage.h"

namespace tessra::server::cmd {
namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The database under the new key: opening the service on an empty storage writes its key
// record. The admin token plays no part in that.
Result<void> CreateDatabase(const std::string& dataDir, const std::string& keyPath) {
  TRY_ASSIGN(auto rootKey, service::ReadRootKeyFile(keyPath, dataDir));
  TRY_ASSIGN(auto storage, storage::sqlite::Open(dataDir));
  TRY_ASSIGN(auto audit, service::AuditLog::Open(""));
  service::ServiceOptions options;
  options.adminToken = "init";
  options.minAdminTokenBytes = 1;
  options.statusOf = http::HttpStatus;
  TRY(service::OpenService(*storage, std::move(rootKey), *audit, std::move(options)));
  return {};
}

CommandResult Initialise(const ParsedFlags& flags, const Environment& environment,
                         MaintenanceAudit& audit) {
  const std::string keyPath = RootKeyPath(flags, environment);
  if (keyPath.empty()) return UsageFailure("--root-key-file FILE is required");
  const std::string dataDir = flags.Get("data", kDefaultDataDir);
  const std::string database = dataDir + "/tessra.db";
  // Both checked before either is made, so a refusal leaves nothing behind.
  if (Exists(keyPath)) {
    return RunFailure(Error(fmt::format(
        "{} exists: a root key is never replaced (rotate-root-key makes a new one)", keyPath)));
  }
  if (Exists(database)) {
    return RunFailure(Error(fmt::format("{} holds a database already", dataDir)));
  }
  if (auto begun = audit.Begin(); !begun) return RunFailure(begun.error());
  if (auto made = service::CreateRootKeyFile(keyPath); !made) return RunFailure(made.error());
  if (auto created = CreateDatabase(dataDir, keyPath); !created) {
    // Nothing was sealed under the new key yet: take it back, so that init can run again.
    unlink(keyPath.c_str());
    return RunFailure(created.error());
  }
  fmt::print("created the root key {} and the database in {}\n", keyPath, dataDir);
  fmt::print("keep the root key apart from the data folder and its backups\n");
  return 0;
}

}  // namespace

CommandResult RunInit(const ParsedFlags& flags, const Environment& environment) {
  return Audited(flags, flags.Get("data", kDefaultDataDir), "init",
                 [&](MaintenanceAudit& audit) { return Initialise(flags, environment, audit); });
}

}  // namespace tessra::server::cmd
