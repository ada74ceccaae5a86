// What every operation does around its own rules: the audit trail of the request, the refusals
// and their lines, the abuse limit on failed credentials, and the admin token's check.
//
// The trail never says what did not happen. A request that only reads, or is refused, has one
// "done" line with the status it is answered with, written before the answer leaves; when that
// line cannot be written, a request that would reveal something is refused instead. A request
// that changes something first writes a "begin" line (without it nothing is done), then acts,
// then writes a "done" line with what really happened. Both lines carry the request's id.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/service/abuse_limiter.h"
#include "server/service/audit_log.h"
#include "server/service/secret_key.h"
#include "server/service/service.h"

namespace tessra::server::service {

struct ServiceOptions;

using Refused = std::unexpected<Refusal>;

// The actor of a request made with the admin token.
inline constexpr std::string_view kAdminActor = "admin";

std::unexpected<Refusal> Refuse(Refusal::Kind kind, std::string message);

// One request as the audit log sees it.
struct Request {
  Request(const Caller& caller, std::string_view action, std::string_view project = {},
          std::string_view secret = {})
      : caller(caller), action(action), project(project), secret(secret) {}

  const Caller& caller;
  std::string_view action;
  std::string_view project;
  std::string_view secret;
  std::string actor;   // a device id or "admin", once the credential is known to be good
  std::string target;  // the device or setup key an operator's action concerns, once found
  // The project learnt from a credential or from storage rather than from the request, which
  // `project` then views.
  std::string knownProject;
  // Made at the request's first line: most requests that pass a check write none there.
  mutable std::optional<RequestId> id;
};

class RequestGate {
 public:
  RequestGate(AuditLog& audit, const ServiceOptions& options);

  // The one line of a read that is about to be answered: without it, the request is refused
  // (and that refusal recorded if the log takes it).
  std::optional<Refused> Reveal(const Request& r);
  // The line before a change: without it, nothing is done.
  std::optional<Refused> Begin(const Request& r);
  // The line after a change (or its failure), with the real status. The change is made or not
  // whether or not this line is written; a lost one is counted and reported.
  void Done(const Request& r, Outcome outcome);

  // A refusal and its line. "Not found" and "exists" tell about names, so they too need their
  // line: without it they become 503.
  Refused Refuse(const Request& r, Refusal::Kind kind, std::string message);
  // Storage failed (reported, counted): 503.
  Refused Unavailable(const Request& r, const Error& error);
  // An invalid credential: counted against the address, or refused outright when it is locked.
  Refused RefuseCredential(const Request& r, std::string message);
  // 429 for a locked address (with its line), else nothing.
  std::optional<Refused> LockedOut(const Request& r);
  // The admin token alone, on an address that is not locked: sets the actor.
  std::optional<Refused> RequireAdmin(Request& r, std::string_view refusal);

  bool IsAdminToken(std::string_view bearer) const;
  // A request the http layer refused before it reached an operation, with the status it sent.
  void RecordRefusal(const Request& r, int status);
  // A storage write that its request does not depend on.
  void ReportStorage(const Result<void>& result);
  void Report(const Result<void>& result) const;

  std::uint64_t storageErrors() const { return storageErrors_.load(std::memory_order_relaxed); }

 private:
  Result<void> Write(const Request& r, std::string_view phase, int status);

  AuditLog& audit_;
  const ServiceOptions& options_;
  AbuseLimiter limiter_;
  std::atomic<std::uint64_t> storageErrors_{0};
};

}  // namespace tessra::server::service
