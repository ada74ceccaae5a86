/*
 * Writes whole strings to the C standard streams and flushes right away; only Print reports a
 * failed write or flush.
 */
#include "cli/cmd/output.h"

#include <cerrno>
#include <cstdio>

#include "shared/system_error.h"

namespace tessra::cmd {

Result<void> Print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Wrap("writing to standard output", shared::SystemError(errno));
  }
  return {};
}

void PrintError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessra::cmd
