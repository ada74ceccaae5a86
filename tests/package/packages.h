// The Debian packages of the build tree, for the tests that open them.
#pragma once

#include <string>

namespace tessra::test_support {

// The path of `package`'s .deb in the build tree.
std::string Deb(const std::string& package);

// Unpacks `package` into `root` as dpkg would lay it out, with its maintainer scripts and
// control files in root/DEBIAN; throws std::runtime_error when dpkg-deb fails.
void Unpack(const std::string& package, const std::string& root);

}  // namespace tessra::test_support
