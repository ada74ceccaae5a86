/*
 * Writes the audit lines for each request and decides how an audit or storage failure turns into
 * the answer. Write stamps each line with the request's id and the caller's address, and reports
 * any failure. Begin and Reveal let an operation go ahead only if its line was written; otherwise
 * they write an unavailable line and refuse. Failed credentials feed a per-address limiter that
 * locks an address out after too many.
 */
#include "server/service/request_gate.h"

#include <utility>

#include "server/service/crypto.h"
#include "server/service/secrets_service.h"

namespace tessra::server::service {

using Kind = Refusal::Kind;

namespace {

constexpr std::string_view kAuditLost = "the audit log cannot be written; nothing was done";

}  // namespace

std::unexpected<Refusal> Refuse(Kind kind, std::string message) {
  return std::unexpected<Refusal>(Refusal{kind, std::move(message)});
}

RequestGate::RequestGate(AuditLog& audit, const ServiceOptions& options)
    : audit_(audit),
      options_(options),
      limiter_(LimiterOptions{.maxFailures = options.maxFailures,
                              .window = options.failureWindow,
                              .capacity = options.limiterCapacity,
                              .clock = options.clock}) {}

Result<void> RequestGate::Write(const Request& r, std::string_view phase, int status) {
  // The id is set on the first line, so later lines of the same request share it.
  if (!r.id) r.id = NewRequestId();
  auto written = audit_.Write(AuditRecord{.time = options_.clock(),
                                          .id = r.id->view(),
                                          .phase = phase,
                                          .action = r.action,
                                          .project = r.project,
                                          .actor = r.actor,
                                          .secret = r.secret,
                                          .target = r.target,
                                          .status = status,
                                          .remote = r.caller.address});
  Report(written);
  return written;
}

std::optional<Refused> RequestGate::Reveal(const Request& r) {
  if (Write(r, "done", options_.statusOf(Outcome::kOk))) return std::nullopt;
  // The line that was not written said something else; this one, if it gets through, is true.
  IgnoreError(Write(r, "done", options_.statusOf(Kind::kUnavailable)));
  // The refusal gives no detail of the audit failure, only that nothing was done.
  return service::Refuse(Kind::kUnavailable, std::string(kAuditLost));
}

std::optional<Refused> RequestGate::Begin(const Request& r) {
  // A begin line carries status 0, since there is no answer yet.
  if (Write(r, "begin", 0)) return std::nullopt;
  IgnoreError(Write(r, "done", options_.statusOf(Kind::kUnavailable)));
  return service::Refuse(Kind::kUnavailable, std::string(kAuditLost));
}

void RequestGate::Done(const Request& r, Outcome outcome) {
  IgnoreError(Write(r, "done", options_.statusOf(outcome)));
}

Refused RequestGate::Refuse(const Request& r, Kind kind, std::string message) {
  auto written = Write(r, "done", options_.statusOf(kind));
  // Only a not-found or conflict refusal whose line failed becomes unavailable; other kinds are
  // returned as they were.
  if (!written && (kind == Kind::kNotFound || kind == Kind::kConflict)) {
    IgnoreError(Write(r, "done", options_.statusOf(Kind::kUnavailable)));
    return service::Refuse(Kind::kUnavailable, std::string(kAuditLost));
  }
  return service::Refuse(kind, std::move(message));
}

Refused RequestGate::Unavailable(const Request& r, const Error& error) {
  storageErrors_.fetch_add(1, std::memory_order_relaxed);
  // The storage error goes to onError with the action as context, while the caller gets only a
  // generic message.
  Report(Result<void>(Fail(Error::Wrap(r.action, error))));
  IgnoreError(Write(r, "done", options_.statusOf(Kind::kUnavailable)));
  return service::Refuse(Kind::kUnavailable, "storage unavailable");
}

Refused RequestGate::RefuseCredential(const Request& r, std::string message) {
  // A locked address is answered with the lockout and is not counted again.
  if (auto locked = LockedOut(r)) return *locked;
  limiter_.RecordFailure(r.caller.address);
  return Refuse(r, Kind::kUnauthorized, std::move(message));
}

std::optional<Refused> RequestGate::LockedOut(const Request& r) {
  auto lockedFor = limiter_.LockedFor(r.caller.address);
  if (!lockedFor) return std::nullopt;
  IgnoreError(Write(r, "done", options_.statusOf(Kind::kTooManyRequests)));
  // The third field carries how long the lock lasts, as the limiter reports it.
  return std::unexpected<Refusal>(
      Refusal{Kind::kTooManyRequests,
              "too many failed credentials from this address; try again later", *lockedFor});
}

std::optional<Refused> RequestGate::RequireAdmin(Request& r, std::string_view refusal) {
  // Every request here presents the admin token, so a locked address is refused outright.
  if (auto locked = LockedOut(r)) return locked;
  if (!IsAdminToken(r.caller.bearer)) return RefuseCredential(r, std::string(refusal));
  r.actor = kAdminActor;
  return std::nullopt;
}

bool RequestGate::IsAdminToken(std::string_view bearer) const {
  // An empty bearer is refused before comparing, so it never matches even when the configured
  // token is empty.
  return !bearer.empty() && ConstantTimeEqual(bearer, options_.adminToken);
}

void RequestGate::RecordRefusal(const Request& r, int status) {
  // Only a refusal with the unauthorized status counts toward the address's lockout.
  if (status == options_.statusOf(Kind::kUnauthorized)) limiter_.RecordFailure(r.caller.address);
  IgnoreError(Write(r, "done", status));  // a refusal reveals nothing; Write reported it
}

void RequestGate::ReportStorage(const Result<void>& result) {
  // Only failures are counted, while onError still sees every failure.
  if (!result) storageErrors_.fetch_add(1, std::memory_order_relaxed);
  Report(result);
}

void RequestGate::Report(const Result<void>& result) const {
  if (!result && options_.onError) options_.onError(result.error());
}

}  // namespace tessra::server::service
