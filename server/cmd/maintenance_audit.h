// Maintenance commands leave their line in the audit log too, beside the API's requests.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "server/cmd/handlers.h"

namespace tessra::server::cmd {

// What a maintenance command's line names besides the command: the project it concerned, and
// the device or setup key it revoked. Only ids found in storage go here: an operator's argument
// that matched nothing might be a credential pasted by mistake.
struct AuditSubject {
  std::string project;
  std::string target;
};

// Appends one line for `command` with its exit status, and its subject when there is one, to
// --audit-log, else DATA/audit.log. The
// command has already done its work, which a lost line cannot undo: a failure to write is
// reported on standard error and does not change the exit status.
// Nothing is written when the folder holds no database (and no --audit-log names a file
// elsewhere).
void AuditMaintenance(const ParsedFlags& flags, std::string_view dataDir,
                      std::string_view command, int status, const AuditSubject& subject = {});

// Runs `body` and audits its outcome; a fault in the command line did nothing worth a line.
// A body that takes an `AuditSubject&` names there what it works on, for the line.
template <typename Body>
CommandResult Audited(const ParsedFlags& flags, std::string_view dataDir,
                      std::string_view command, Body body) {
  AuditSubject subject;
  CommandResult result;
  if constexpr (std::is_invocable_v<Body&, AuditSubject&>) {
    result = body(subject);
  } else {
    result = body();
  }
  if (result || !result.error().usage) {
    AuditMaintenance(flags, dataDir, command, result ? *result : 1, subject);
  }
  return result;
}

}  // namespace tessra::server::cmd
