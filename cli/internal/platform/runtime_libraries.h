// The libraries that tessra opens with dlopen (dynamic_library.h), each with the Debian package
// that ships it. Nothing records a library loaded at run time in the binary, so no tool can
// find these for the package's Depends: the build reads them from this file, and a test checks
// that the package depends on exactly these. Keep one definition per line.
#pragma once

namespace tessra::platform {

struct RuntimeLibrary {
  const char* soname;   // what dlopen is given
  const char* package;  // the Debian package that ships it
};

inline constexpr RuntimeLibrary kLibcurl{"libcurl.so.4", "libcurl4"};
inline constexpr RuntimeLibrary kLibsystemd{"libsystemd.so.0", "libsystemd0"};
inline constexpr RuntimeLibrary kZlib{"libz.so.1", "zlib1g"};

inline constexpr RuntimeLibrary kRuntimeLibraries[] = {kLibcurl, kLibsystemd, kZlib};

}  // namespace tessra::platform
