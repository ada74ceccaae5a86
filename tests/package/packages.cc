/*
 * Builds .deb paths from the build directory, package name and version, and unpacks one by running
 * dpkg-deb twice: files first, then control files.
 */
#include "tests/package/packages.h"

#include <stdexcept>

#include "tests/support/process.h"

namespace tessra::test_support {

std::string Deb(const std::string& package) {
  return std::string(TESSRA_BINARY_DIR) + "/" + package + "_" TESSRA_VERSION "_amd64.deb";
}

void Unpack(const std::string& package, const std::string& root) {
  for (const char* part : {"--extract", "--control"}) {
    const std::string into = std::string(part) == "--extract" ? root : root + "/DEBIAN";
    const Outcome got = RunProgram({"dpkg-deb", part, Deb(package), into});
    // A failed extraction throws before the control step runs, with dpkg-deb's error output in the
    // message.
    if (got.status != 0) throw std::runtime_error("dpkg-deb " + std::string(part) + ": " + got.err);
  }
}

}  // namespace tessra::test_support
