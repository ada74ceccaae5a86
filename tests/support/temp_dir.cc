/*
 * Scratch-folder helpers for tests: TempDir makes a unique folder and deletes its whole tree when
 * destroyed, the free functions write, read and inspect single files, and ScopedCwd puts back the
 * previous working directory when it leaves scope.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "shared/file_io.h"

namespace tessra::test_support {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and end in
  // exactly those six characters.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessra-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored so that destruction never throws.
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) throw std::runtime_error("writing " + path);
}

std::string ReadFile(const std::string& path) {
  auto text = shared::ReadFileIfExists(path);
  return text && *text ? std::move(**text) : std::string();
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  // Masking with 07777 drops the file-type bits and keeps the permissions plus the setuid, setgid
  // and sticky bits.
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

ScopedCwd::ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change to " + dir);
}

ScopedCwd::~ScopedCwd() {
  // The tests after this one would run in the wrong folder.
  if (chdir(saved_.c_str()) != 0) std::abort();
}

}  // namespace tessra::test_support
