#include "shared/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessra::shared {
namespace {

Error FileError(std::string_view op, const std::string& path, int err) {
  const char* reason = strerrordesc_np(err);
  return Error(fmt::format("{} {}: {}", op, path,
                           reason != nullptr ? std::string(reason) : fmt::format("error {}", err)));
}

// Closes the descriptor on every path out of the function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, for callers that must see a failing close.
  int Close() { return close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadAll(int fd) {
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(strerror(errno));
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(FileError("open", path, errno));
  }
  auto contents = ReadAll(fd.get());
  if (!contents) return Fail(fmt::format("read {}: {}", path, contents.error().message()));
  return std::optional<std::string>(std::move(*contents));
}

Result<std::string> ReadFile(const std::string& path) {
  TRY_ASSIGN(std::optional<std::string> contents, ReadFileIfExists(path));
  if (!contents) return std::unexpected(FileError("open", path, ENOENT));
  return std::move(*contents);
}

Result<void> CreateNewFile(const std::string& path, std::string_view contents, mode_t mode) {
  // O_EXCL also refuses a symbolic link, dangling or not, so nothing outside is ever written.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(FileError("open", path, errno));
  auto fail = [&](int err) {
    unlink(path.c_str());
    return std::unexpected(FileError("write", path, err));
  };
  while (!contents.empty()) {
    const ssize_t n = write(fd.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return fail(errno);
  return {};
}

}  // namespace tessra::shared
