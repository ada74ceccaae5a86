#pragma once

#include <string>
#include <string_view>

namespace tessra::process {

// The shortest path naming the same file by text alone: repeated slashes become one, "."
// elements vanish, and each ".." removes the element before it (at the root it is dropped;
// at the front of a relative path it stays). An empty path becomes ".". Symbolic links are
// not consulted.
std::string CleanPath(std::string_view path);

}  // namespace tessra::process
