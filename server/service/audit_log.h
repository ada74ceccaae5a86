// The audit log: JSON lines for API requests and maintenance commands. It never holds a value,
// token or key.
//
// A line is whole or absent: it is built in full, then appended with one write(2) to the file
// opened for appending, one line at a time; a write that stored only part of a line is taken
// back, so a reader of JSON lines never meets a broken one. No sync per line.
#pragma once

#include <array>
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
  std::string_view id;       // the request's id: 16 random characters, the same on its begin and
                             // done lines
  std::string_view phase;    // "begin" (before a change is made; no status) or "done"
  std::string_view action;   // the route or command: "get-secret", "enroll", "rotate-root-key"
  std::string_view project;  // empty when the request names none
  std::string_view actor;    // a device id, "admin", or empty when no valid credential came
  std::string_view secret;   // the secret's name where there is one
  std::string_view target;   // the device or setup key an operator's revocation removed
  int status = 0;            // the HTTP status answered, or a command's exit status
  std::string_view remote;   // the client's address
};

// A request's id: 16 characters of [a-z2-7], 80 random bits, kept inline (every request may make
// one, so it costs no allocation).
class RequestId {
 public:
  static constexpr std::size_t kLength = 16;
  std::string_view view() const { return {text_.data(), text_.size()}; }
  operator std::string_view() const { return view(); }

 private:
  friend RequestId NewRequestId();
  std::array<char, kLength> text_{};
};

// A fresh request id. Cheap enough for every request.
RequestId NewRequestId();

// {"time":...,"id":...,"phase":...,"action":...,"project":...,"actor":...,"secret":...,
// "status":N,"remote":...} plus a line feed; "target":... after "secret" when there is one, and
// "status" on every line but a begin line, which is written before the outcome is known. Names of
// any bytes stay valid JSON.
std::string FormatAuditLine(const AuditRecord& record);
// The same, appended to `line`.
void AppendAuditLine(std::string& line, const AuditRecord& record);

class AuditLog {
 public:
  // `target`: a file (created 0600 when absent), "-" for standard error, or empty for no log.
  static Result<std::unique_ptr<AuditLog>> Open(std::string target);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Safe from any number of threads, also while Reopen runs. A failure leaves nothing of its line
  // in the file, unless its error says that taking a part back failed.
  Result<void> Write(const AuditRecord& record);

  // Opens the file again by its name (after log rotation moved it away).
  Result<void> Reopen();

  // Lines that could not be written since the start.
  std::uint64_t failures() const { return failures_; }

 private:
  // Held for one write(2), so a waiter does not sleep at once: a sleep and a wakeup cost several
  // writes. (With a std::mutex, two threads that did nothing but append wrote a third as many
  // lines a second as without a lock.)
  class AppendLock {
   public:
    void lock();
    void unlock();

   private:
    std::atomic<int> state_{0};  // 0: free; 1: held; 2: held, and a waiter may sleep
  };

  AuditLog(std::string target, int fd) : target_(std::move(target)), fd_(fd) {}
  // Removes the `written` bytes of a line that did not fit from the end of the file.
  Result<void> TakeBack(size_t written);

  const std::string target_;
  const int fd_;  // -1: no log; 2: standard error (not ours to close)
  // Appends go one at a time: the end of the file is then where the last line ended, so a
  // partial line can be cut off without touching another.
  AppendLock append_;
  std::atomic<std::uint64_t> failures_{0};
};

}  // namespace tessra::server::service
