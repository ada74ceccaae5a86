#pragma once

#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::process {

// Finds the program to start for a command name, along the PATH environment variable.
// See LookPathIn.
Result<std::string> LookPath(std::string_view name);

// A name with a slash is used unchanged, provided it names an existing file that is not a
// directory and that the effective user may execute. Any other name is joined with each
// element of `path_list` (split at ':'; an empty element is the current directory) and the
// cleaned result is taken when it is such a file. When the first hit lies under a relative
// element the lookup fails, so that a command never runs from wherever the caller happens
// to stand. An empty list finds nothing. The failure says why; callers usually report
// every failure the same way.
Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);

}  // namespace tessra::process
