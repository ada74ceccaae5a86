// Maintenance commands leave their line in the audit log too, beside the API's requests.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "server/cmd/command.h"

namespace tessra::server::cmd {

// Appends one line for `command` with its exit status, and the project it concerned when there
// is one, to --audit-log, else DATA/audit.log. The
// command has already done its work, which a lost line cannot undo: a failure to write is
// reported on standard error and does not change the exit status.
// Nothing is written when the folder holds no database (and no --audit-log names a file
// elsewhere).
void AuditMaintenance(const ParsedFlags& flags, std::string_view dataDir,
                      std::string_view command, int status, std::string_view project = {});

// Runs `body` and audits its outcome; a fault in the command line did nothing worth a line.
// A body that takes a `std::string&` names there the project it works on, for the line.
template <typename Body>
CommandResult Audited(const ParsedFlags& flags, std::string_view dataDir,
                      std::string_view command, Body body) {
  std::string project;
  CommandResult result;
  if constexpr (std::is_invocable_v<Body&, std::string&>) {
    result = body(project);
  } else {
    result = body();
  }
  if (result || !result.error().usage) {
    AuditMaintenance(flags, dataDir, command, result ? *result : 1, project);
  }
  return result;
}

}  // namespace tessra::server::cmd
