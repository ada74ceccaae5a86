#include "server/service/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "server/service/timestamp.h"
#include "shared/json_codec.h"
#include "shared/system_error.h"

namespace tessra::server::service {
namespace {

int OpenForAppending(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

}  // namespace

std::string NewRequestId() {
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{:016x}", next.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
}

std::string FormatAuditLine(const AuditRecord& record) {
  // Built by appending: every request writes a line, and this is most of what it costs.
  std::string line = "{\"time\":\"";
  line.reserve(160 + record.project.size() + record.secret.size());
  line += FormatRfc3339Millis(record.time);
  line += "\",\"id\":";
  line += shared::EncodeJsonString(record.id);
  line += ",\"phase\":";
  line += shared::EncodeJsonString(record.phase);
  line += ",\"action\":";
  line += shared::EncodeJsonString(record.action);
  line += ",\"project\":";
  line += shared::EncodeJsonString(record.project);
  line += ",\"actor\":";
  line += shared::EncodeJsonString(record.actor);
  line += ",\"secret\":";
  line += shared::EncodeJsonString(record.secret);
  if (!record.target.empty()) {
    line += ",\"target\":";
    line += shared::EncodeJsonString(record.target);
  }
  if (record.status != 0) {
    line += ",\"status\":";
    line += std::to_string(record.status);
  }
  line += ",\"remote\":";
  line += shared::EncodeJsonString(record.remote);
  line += "}\n";
  return line;
}

Result<std::unique_ptr<AuditLog>> AuditLog::Open(std::string target) {
  if (target.empty()) return std::unique_ptr<AuditLog>(new AuditLog(std::move(target), -1));
  if (target == "-") return std::unique_ptr<AuditLog>(new AuditLog(std::move(target), 2));
  int fd = OpenForAppending(target);
  if (fd < 0) return Fail(shared::SystemError("open audit log", target, errno));
  return std::unique_ptr<AuditLog>(new AuditLog(std::move(target), fd));
}

AuditLog::~AuditLog() {
  if (fd_ > 2) close(fd_);
}

Result<void> AuditLog::Write(const AuditRecord& record) {
  if (fd_ < 0) return {};
  std::string line = FormatAuditLine(record);
  ssize_t written = write(fd_, line.data(), line.size());
  if (written == static_cast<ssize_t>(line.size())) return {};
  int err = written < 0 ? errno : ENOSPC;  // a short write to a file means it is full
  ++failures_;
  return Fail(Error::Wrap(fmt::format("write audit log {}", target_), shared::SystemError(err)));
}

Result<void> AuditLog::Reopen() {
  if (fd_ <= 2) return {};
  int fresh = OpenForAppending(target_);
  if (fresh < 0) return Fail(shared::SystemError("reopen audit log", target_, errno));
  // dup3 swaps the file behind fd_ atomically: a concurrent write goes to the old file or to
  // the new one, never to a closed or reused descriptor.
  int swapped = dup3(fresh, fd_, O_CLOEXEC);
  int err = errno;
  close(fresh);
  if (swapped < 0) return Fail(shared::SystemError("reopen audit log", target_, err));
  return {};
}

}  // namespace tessra::server::service
