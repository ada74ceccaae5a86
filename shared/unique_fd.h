// The one owner of a file descriptor (files, pipes, sockets, locks): it is closed when its owner
// goes away, unless it was handed on first.
#pragma once

#include <utility>

#include "shared/error.h"

namespace tessra::shared {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Whether a descriptor is held (a failed open gives -1).
  explicit operator bool() const { return fd_ >= 0; }

  // Hands the descriptor on; the owner then holds none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead. A failing close is not seen.
  void reset(int fd = -1);
  // Closes now, for callers that must see a failing close (a write may only fail there). The
  // failure is the system's text alone.
  Result<void> Close();

 private:
  int fd_ = -1;
};

}  // namespace tessra::shared
