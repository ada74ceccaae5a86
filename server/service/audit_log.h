// The audit log: one JSON line per API request and per maintenance command. It never holds a
// value, token or key.
//
// A line counts as written when its one write(2) to the file, opened for appending, succeeded:
// no lock, no sync per line, and lines of concurrent writers never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::server::service {

struct AuditRecord {
  std::chrono::system_clock::time_point time;
  std::string_view id;     // the request's id: 16 random characters, the same on its begin and done lines
  std::string_view phase;  // "begin" (before a change is made; no status) or "done"
  std::string_view action;   // the route or command: "get-secret", "enroll", "rotate-root-key"
  std::string_view project;  // empty when the request names none
  std::string_view actor;    // a device id, "admin", or empty when no valid credential came
  std::string_view secret;   // the secret's name where there is one
  std::string_view target;   // the device or setup key an operator's revocation removed
  int status = 0;            // the HTTP status answered, or an exit-status-like number
  std::string_view remote;   // the client's address
};

// {"time":...,"action":...,"project":...,"actor":...,"secret":...,"status":N,"remote":...}
// plus a line feed, with "target":... after "secret" when there is one; names of any bytes stay
// valid JSON.
std::string FormatAuditLine(const AuditRecord& record);

// A fresh request id: 16 random characters.
std::string NewRequestId();

class AuditLog {
 public:
  // `target`: a file (created 0600 when absent), "-" for standard error, or empty for no log.
  static Result<std::unique_ptr<AuditLog>> Open(std::string target);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Safe from any number of threads, also while Reopen runs.
  Result<void> Write(const AuditRecord& record);

  // Opens the file again by its name (after log rotation moved it away). Writers never see a
  // closed descriptor: the new file takes the old one's descriptor number in one step.
  Result<void> Reopen();

  // Lines that could not be written since the start.
  std::uint64_t failures() const { return failures_; }

 private:
  AuditLog(std::string target, int fd) : target_(std::move(target)), fd_(fd) {}
  const std::string target_;
  const int fd_;  // -1: no log; 2: standard error (not ours to close)
  std::atomic<std::uint64_t> failures_{0};
};

}  // namespace tessra::server::service
