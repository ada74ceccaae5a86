// devices, keys, revoke-device and revoke-key: what the API cannot do for a leaked setup key or a
// lost device, done by the operator on the server's own storage, also while it is served.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "server/cmd/handlers.h"
#include "server/cmd/maintenance_audit.h"
#include "server/cmd/storage_target.h"
#include "server/cmd/text_table.h"
#include "server/service/timestamp.h"
#include "shared/quote.h"

namespace tessra::server::cmd {
namespace {

std::string ListedTime(storage::Millis millis) {
  if (millis == 0) return "never";
  return service::FormatRfc3339(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
}

Result<std::string> OperatorArgument(const ParsedFlags& flags, std::string_view what) {
  if (flags.Positional().size() != 1) {
    return Fail(fmt::format("wants exactly one {}, got {} arguments", what,
                            flags.Positional().size()));
  }
  return flags.Positional().front();
}

// The storage, opened beside a server that may be serving it. No root key is needed: listing
// and removing rows unwraps nothing.
Result<std::unique_ptr<storage::Storage>> OpenOperatorStorage(const ParsedFlags& flags) {
  TRY_ASSIGN(StorageTarget target, StorageTargetOf(flags));
  TRY_ASSIGN(OpenedStorage opened, OpenStorage(target, Opener::kBesideServer));
  return std::move(opened.storage);
}

// The storage, after checking that the project exists: a mistyped name must not look like an
// empty project.
Result<std::unique_ptr<storage::Storage>> OpenWithProject(const ParsedFlags& flags,
                                                          const std::string& project) {
  TRY_ASSIGN(auto storage, OpenOperatorStorage(flags));
  TRY_ASSIGN(auto found, storage->FindProject(project));
  if (!found) return Fail(fmt::format("no project {}", shared::Quote(project)));
  return storage;
}

CommandResult ListDevices(const ParsedFlags& flags, AuditSubject& audited) {
  auto project = OperatorArgument(flags, "PROJECT");
  if (!project) return UsageFailure(project.error().message());
  audited.project = *project;
  auto storage = OpenWithProject(flags, *project);
  if (!storage) return RunFailure(storage.error());
  auto devices = (*storage)->ListDevices(*project);
  if (!devices) return RunFailure(devices.error());
  std::vector<std::vector<std::string>> rows;
  for (const storage::DeviceRow& device : *devices) {
    rows.push_back({device.id, device.role, shared::Quote(device.name), ListedTime(device.created),
                    ListedTime(device.lastUsed)});
  }
  fmt::print("{}", FormatTable({"ID", "ROLE", "NAME", "CREATED", "LAST USED"}, rows));
  return 0;
}

CommandResult ListKeys(const ParsedFlags& flags, AuditSubject& audited) {
  auto project = OperatorArgument(flags, "PROJECT");
  if (!project) return UsageFailure(project.error().message());
  audited.project = *project;
  auto storage = OpenWithProject(flags, *project);
  if (!storage) return RunFailure(storage.error());
  auto keys = (*storage)->ListSetupKeys(*project);
  if (!keys) return RunFailure(keys.error());
  std::vector<std::vector<std::string>> rows;
  for (const storage::SetupKeyRow& key : *keys) {
    rows.push_back({key.id, key.role, ListedTime(key.created), ListedTime(key.lastUsed)});
  }
  fmt::print("{}", FormatTable({"ID", "ROLE", "CREATED", "LAST USED"}, rows));
  return 0;
}

CommandResult RevokeDevice(const ParsedFlags& flags, AuditSubject& audited) {
  auto id = OperatorArgument(flags, "ID");
  if (!id) return UsageFailure(id.error().message());
  auto storage = OpenOperatorStorage(flags);
  if (!storage) return RunFailure(storage.error());
  auto device = (*storage)->FindDevice(*id);
  if (!device) return RunFailure(device.error());
  if (!*device) return RunFailure(Error(fmt::format("no device {}", shared::Quote(*id))));
  audited = {.project = (*device)->project, .target = (*device)->id};
  auto removed = (*storage)->RemoveDevice(*id);
  if (!removed) return RunFailure(removed.error());
  // Revoked by someone else between the two steps: the outcome is the same.
  fmt::print("revoked device {} ({}, {}) of project {}: its tokens fail from its next request\n",
             (*device)->id, (*device)->role, shared::Quote((*device)->name),
             shared::Quote((*device)->project));
  return 0;
}

CommandResult RevokeKey(const ParsedFlags& flags, AuditSubject& audited) {
  auto id = OperatorArgument(flags, "ID");
  if (!id) return UsageFailure(id.error().message());
  auto storage = OpenOperatorStorage(flags);
  if (!storage) return RunFailure(storage.error());
  auto key = (*storage)->FindSetupKey(*id);
  if (!key) return RunFailure(key.error());
  if (!*key) return RunFailure(Error(fmt::format("no setup key {}", shared::Quote(*id))));
  audited = {.project = (*key)->project, .target = (*key)->id};
  auto removed = (*storage)->RemoveSetupKey(*id, /*withDevices=*/false);
  if (!removed) return RunFailure(removed.error());
  fmt::print("revoked setup key {} ({}) of project {}: it enrolls no more devices; those it "
             "enrolled stay until revoked\n",
             (*key)->id, (*key)->role, shared::Quote((*key)->project));
  return 0;
}

// Each command checks where its audit line goes before doing anything, then runs audited.
CommandResult RunAudited(const ParsedFlags& flags, std::string_view command,
                         CommandResult (*body)(const ParsedFlags&, AuditSubject&)) {
  if (auto named = CheckMaintenanceAuditLog(flags); !named) {
    return UsageFailure(named.error().message());
  }
  return Audited(flags, MaintenanceAuditFolder(flags), command,
                 [&](AuditSubject& subject) { return body(flags, subject); });
}

}  // namespace

CommandResult RunDevices(const ParsedFlags& flags, const Environment&) {
  return RunAudited(flags, "devices", ListDevices);
}

CommandResult RunKeys(const ParsedFlags& flags, const Environment&) {
  return RunAudited(flags, "keys", ListKeys);
}

CommandResult RunRevokeDevice(const ParsedFlags& flags, const Environment&) {
  return RunAudited(flags, "revoke-device", RevokeDevice);
}

CommandResult RunRevokeKey(const ParsedFlags& flags, const Environment&) {
  return RunAudited(flags, "revoke-key", RevokeKey);
}

}  // namespace tessra::server::cmd
