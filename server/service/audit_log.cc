#include "server/service/audit_log.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "server/service/secure_bytes.h"
#include "server/service/timestamp.h"
#include "shared/json_codec.h"
#include "shared/system_error.h"

namespace tessra::server::service {
namespace {

int OpenForAppending(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

bool IsPlainWord(std::string_view word) {
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void AuditLog::AppendLock::lock() {
  // Spin for about one write; then yield, so that a holder that lost its processor to this
  // thread can finish; then sleep, for a write that blocks (a disk that throttles writers).
  constexpr int kSpins = 100;
  constexpr int kYields = 20;
  for (int attempt = 0; attempt < kSpins + kYields; ++attempt) {
    int free = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(free, 1, std::memory_order_acquire)) {
      return;
    }
    if (attempt < kSpins) {
      CpuRelax();
    } else {
      sched_yield();
    }
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) {
    state_.wait(2, std::memory_order_relaxed);
  }
}

void AuditLog::AppendLock::unlock() {
  if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

RequestId NewRequestId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  constexpr std::size_t kLength = RequestId::kLength;
  // Every request takes one, so each thread draws random bytes for 32 at a time. Five bits of each
  // byte pick one of 32 characters: no modulo bias.
  thread_local std::array<std::uint8_t, 32 * kLength> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    // getrandom fails only on a kernel without it, where this server cannot mint a credential
    // either.
    if (!FillRandom(pool)) {
      std::fputs("tessra-server: the system's random source failed\n", stderr);
      std::abort();
    }
    used = 0;
  }
  RequestId id;
  for (std::size_t i = 0; i < kLength; ++i) id.text_[i] = kAlphabet[pool[used + i] & 31];
  used += kLength;
  return id;
}

std::string FormatAuditLine(const AuditRecord& record) {
  std::string line;
  AppendAuditLine(line, record);
  return line;
}

void AppendAuditLine(std::string& line, const AuditRecord& record) {
  using namespace std::string_view_literals;
  // Built by appending: every request writes a line, and this is most of what it costs.
  line.reserve(line.size() + 200 + record.project.size() + record.secret.size() +
               record.target.size());
  line += "{\"time\":\""sv;
  line += FormatRfc3339Millis(record.time);
  // Ids and phases are the server's own words ([a-z2-7], "begin", "done"): nothing to escape,
  // unless a caller handed in something else.
  if (IsPlainWord(record.id) && IsPlainWord(record.phase)) {
    line += "\",\"id\":\""sv;
    line += record.id;
    line += "\",\"phase\":\""sv;
    line += record.phase;
    line += "\""sv;
  } else {
    line += "\",\"id\":"sv;
    line += shared::EncodeJsonString(record.id);
    line += ",\"phase\":"sv;
    line += shared::EncodeJsonString(record.phase);
  }
  line += ",\"action\":"sv;
  line += shared::EncodeJsonString(record.action);
  line += ",\"project\":"sv;
  line += shared::EncodeJsonString(record.project);
  line += ",\"actor\":"sv;
  line += shared::EncodeJsonString(record.actor);
  line += ",\"secret\":"sv;
  line += shared::EncodeJsonString(record.secret);
  if (!record.target.empty()) {
    line += ",\"target\":"sv;
    line += shared::EncodeJsonString(record.target);
  }
  if (record.phase != "begin") {
    line += ",\"status\":"sv;
    line += std::to_string(record.status);
  }
  line += ",\"remote\":"sv;
  line += shared::EncodeJsonString(record.remote);
  line += "}\n"sv;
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
  // Each thread reuses its buffer: no allocation per line.
  thread_local std::string line;
  line.clear();
  AppendAuditLine(line, record);
  std::lock_guard lock(append_);
  ssize_t written;
  do {
    written = write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size())) return {};
  const int err = errno;
  ++failures_;
  const std::string context = fmt::format("write audit log {}", target_);
  if (written < 0) return Fail(Error::Wrap(context, shared::SystemError(err)));
  // Only part of the line fitted: the file is full or at the process's size limit.
  Error failure = Error::Wrap(
      context, Error(fmt::format("only {} of {} bytes fitted", written, line.size())));
  if (written == 0) return Fail(std::move(failure));
  if (auto taken = TakeBack(static_cast<size_t>(written)); !taken) {
    return Fail(Error::Wrap(failure.message() + "; taking them back failed", taken.error()));
  }
  return Fail(std::move(failure));
}

Result<void> AuditLog::TakeBack(size_t written) {
  // Standard error is a terminal, a pipe or the journal: what went there cannot be taken back.
  if (fd_ == 2) return Fail("cannot be taken back from standard error");
  // Appends of this process go one at a time, so the descriptor's offset is where the part
  // ended. It is cut off when the file still ends there: a maintenance command, in a process of
  // its own, may have appended a line of its own since.
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  struct stat status {};
  if (end < 0 || fstat(fd_, &status) != 0) return Fail(shared::SystemError(errno));
  if (!S_ISREG(status.st_mode)) return Fail("cannot be taken back from what is not a file");
  if (status.st_size != end) return Fail("another process appended after them");
  if (ftruncate(fd_, end - static_cast<off_t>(written)) != 0) {
    return Fail(shared::SystemError(errno));
  }
  return {};
}

Result<void> AuditLog::Reopen() {
  if (fd_ <= 2) return {};
  int fresh = OpenForAppending(target_);
  if (fresh < 0) return Fail(shared::SystemError("reopen audit log", target_, errno));
  // The new file takes the old one's descriptor number between two appends.
  std::lock_guard lock(append_);
  int swapped = dup3(fresh, fd_, O_CLOEXEC);
  int err = errno;
  close(fresh);
  if (swapped < 0) return Fail(shared::SystemError("reopen audit log", target_, err));
  return {};
}

}  // namespace tessra::server::service
