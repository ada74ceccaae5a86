/*
 * Maps each command name to its handler through a constant table that HandlerOf searches in order.
 * A name that is not in the table yields null.
 */
#include "server/cmd/handlers.h"

#include <algorithm>
#include <utility>

namespace tessra::server::cmd {
namespace {

constexpr std::pair<std::string_view, Handler> kHandlers[] = {
    {"init", RunInit},
    {"serve", RunServe},
    {"dev", RunDev},
    {"backup", RunBackup},
    {"restore", RunRestore},
    {"rotate-root-key", RunRotateRootKey},
    {"projects", RunProjects},
    {"delete-project", RunDeleteProject},
    {"devices", RunDevices},
    {"keys", RunKeys},
    {"revoke-device", RunRevokeDevice},
    {"revoke-key", RunRevokeKey},
    {"status", RunStatus},
};

}  // namespace

Handler HandlerOf(std::string_view name) {
  // The projection compares `name` with each pair's first member only.
  auto found = std::ranges::find(kHandlers, name, &std::pair<std::string_view, Handler>::first);
  return found == std::end(kHandlers) ? nullptr : found->second;
}

}  // namespace tessra::server::cmd
