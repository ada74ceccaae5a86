// The maintenance commands (init, backup, restore, rotate-root-key) work on the data without a
// server, and leave their lines in the audit log as a request would, with an id of their own: a
// command that changes something writes a "begin" line before the change and does not make it
// when that line cannot be written; each ends with a "done" line with its exit status.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "server/cmd/handlers.h"
#include "server/service/audit_log.h"

namespace tessra::server::cmd {

class MaintenanceAudit {
 public:
  // Lines go to --audit-log, else to the audit log of the data folder `dataDir`.
  MaintenanceAudit(const ParsedFlags& flags, std::string_view dataDir, std::string_view command);

  // The begin line, right before the command's first change; it makes the data folder when it
  // is absent, since the command is about to fill it. Fails when the line cannot be written:
  // then the command must change nothing.
  Result<void> Begin();

  // The done line with the command's exit status. Without a begin line before it, it is
  // written only where a log is expected: --audit-log, or a folder that holds a database (a
  // file made in any other folder would be ours uninvited, and would keep an empty one from
  // being restored into). The command has done its work, which a lost line cannot undo: a
  // failure to write is reported on standard error. Nothing after a begin line that failed.
  void Done(int status);

  bool begun() const { return begun_; }

 private:
  std::string dataDir_;
  std::string path_;
  bool named_;  // --audit-log names the log
  std::string command_;
  service::RequestId id_;
  bool begun_ = false;
  bool refused_ = false;  // the begin line could not be written
};

// Runs `body` and writes the done line of its outcome; a fault in the command line, found before
// any begin line, did nothing worth a line. A body that changes something takes the
// `MaintenanceAudit&` and calls Begin() right before its first change.
template <typename Body>
CommandResult Audited(const ParsedFlags& flags, std::string_view dataDir,
                      std::string_view command, Body body) {
  MaintenanceAudit audit(flags, dataDir, command);
  CommandResult result;
  if constexpr (std::is_invocable_v<Body&, MaintenanceAudit&>) {
    result = body(audit);
  } else {
    result = body();
  }
  if (result || !result.error().usage || audit.begun()) audit.Done(result ? *result : 1);
  return result;
}

}  // namespace tessra::server::cmd
