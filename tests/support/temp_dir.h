// Scratch space for tests: a fresh folder removed with its contents, whole-file reads and writes,
// and a working directory changed for one scope.
#pragma once

#include <sys/types.h>

#include <string>

namespace tessra::test_support {

class TempDir {
 public:
  // Throws std::runtime_error when no folder can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `text` to `path`, replacing it; throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& text);

// The whole file, or "" when it cannot be read (tests compare it with what they expect).
std::string ReadFile(const std::string& path);

// The permission bits of `path`, a symbolic link followed; 0 when it cannot be examined.
mode_t ModeOf(const std::string& path);

// Makes `dir` the working directory until the end of the scope; throws std::runtime_error when
// it cannot.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string saved_;
};

}  // namespace tessra::test_support
