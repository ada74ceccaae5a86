/*
 * Resolves a command name to an executable path, either taking a name with a slash as given or
 * trying each PATH element in order. Each candidate goes through CheckExecutable, whose error
 * carries the system's reason. LookPath only reads PATH and defers to LookPathIn, which also
 * refuses hits under relative elements.
 */
#include "cli/internal/process/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include <fmt/core.h>

#include "cli/internal/process/clean_path.h"
#include "shared/quote.h"
#include "shared/system_error.h"

namespace tessra::process {
namespace {

using shared::SystemError;

// Whether `path` names an existing non-directory that the effective user may execute.
Result<void> CheckExecutable(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a program counts as that program and a dangling link
  // as missing.
  if (stat(path.c_str(), &st) != 0) return Fail(SystemError(errno));
  if (S_ISDIR(st.st_mode)) return Fail("is a directory");
  // AT_EACCESS checks with the effective user and group ids rather than the real ones; a file
  // without an execute bit fails with EACCES, reported as "Permission denied".
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return Fail(SystemError(errno));
  return {};
}

// The elements between colons; an empty list has none, "a:" has "a" and "".
std::vector<std::string_view> SplitPathList(std::string_view path_list) {
  std::vector<std::string_view> elements;
  if (path_list.empty()) return elements;
  size_t start = 0;
  // For "a::b" this yields "a", "" and "b"; the push after the loop takes the text after the last
  // colon, which is empty when the list ends with one.
  for (size_t colon; (colon = path_list.find(':', start)) != std::string_view::npos;
       start = colon + 1) {
    elements.push_back(path_list.substr(start, colon - start));
  }
  elements.push_back(path_list.substr(start));
  return elements;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const char* path_list = getenv("PATH");
  // An unset PATH becomes an empty list, which finds nothing.
  return LookPathIn(name, path_list != nullptr ? path_list : "");
}

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  // A NUL would cut the name short at the C calls stat and faccessat receive.
  if (name.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("{}: contains a NUL byte", shared::Quote(name)));
  }

  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (auto ok = CheckExecutable(path); !ok) return Wrap(shared::Quote(path), ok.error());
    return path;
  }

  // Joined with a PATH element these would name the element itself or its parent.
  if (name.empty() || name == "." || name == "..") {
    return Fail(fmt::format("{}: not a program name", shared::Quote(name)));
  }

  for (std::string_view element : SplitPathList(path_list)) {
    if (element.empty()) element = ".";
    // Cleaning keeps the result relative when the element is, e.g. "./bin1" and "tool" give
    // "bin1/tool", so the relative check below tests the element rather than the candidate.
    std::string candidate = CleanPath(fmt::format("{}/{}", element, name));
    if (!CheckExecutable(candidate)) continue;
    // Tested only after a hit, so a relative element that holds no such file is passed over
    // harmlessly; an empty element counts as relative because it became ".".
    if (element.front() != '/') {
      return Fail(fmt::format("{} found only under the relative PATH element {}",
                              shared::Quote(name), shared::Quote(element)));
    }
    return candidate;
  }
  return Fail(fmt::format("{}: executable file not found in $PATH", shared::Quote(name)));
}

}  // namespace tessra::process
