// The libraries that the client opens with dlopen (shared/dynamic_library.h), each with the
// Debian package that ships it. Nothing records a library loaded at run time in the binary, so
// no tool can find these for the tessra package's Depends: the build reads them from this file,
// and a test checks that the package depends on exactly these. Keep one definition per line.
#pragma once

#include "shared/dynamic_library.h"

namespace tessra::platform {

using shared::RuntimeLibrary;

inline constexpr RuntimeLibrary kLibcurl{"libcurl.so.4", "libcurl4"};
inline constexpr RuntimeLibrary kLibsystemd{"libsystemd.so.0", "libsystemd0"};
inline constexpr RuntimeLibrary kZlib{"libz.so.1", "zlib1g"};

inline constexpr RuntimeLibrary kRuntimeLibraries[] = {kLibcurl, kLibsystemd, kZlib};

}  // namespace tessra::platform
