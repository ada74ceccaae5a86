// The libraries that the client opens with dlopen (shared/dynamic_library.h), each with the
// Debian package that ships it: its own, and those of the HTTP layer (included below). Nothing
// records a library loaded at run time in the binary, so no tool can find these for the tessra
// package's Depends: the build reads them from this file and the ones it includes, and a test
// checks that the package depends on exactly these. Keep one definition per line.
#pragma once

#include "shared/dynamic_library.h"
#include "shared/http/runtime_libraries.h"

namespace tessra::platform {

using shared::RuntimeLibrary;

inline constexpr RuntimeLibrary kLibsystemd{"libsystemd.so.0", "libsystemd0"};

inline constexpr RuntimeLibrary kRuntimeLibraries[] = {shared::http::kLibcurl, kLibsystemd,
                                                       shared::http::kZlib};

}  // namespace tessra::platform
