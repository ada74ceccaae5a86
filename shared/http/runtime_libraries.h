// The libraries that the HTTP layer opens with dlopen (shared/dynamic_library.h), each with the
// Debian package that ships it. Every program that uses the layer names them among its own: its
// runtime_libraries.h includes this file, and the packaging reads the definitions of both for
// the program's Depends. Keep one definition per line.
#pragma once

#include "shared/dynamic_library.h"

namespace tessra::shared::http {

inline constexpr RuntimeLibrary kLibcurl{"libcurl.so.4", "libcurl4"};
inline constexpr RuntimeLibrary kZlib{"libz.so.1", "zlib1g"};

}  // namespace tessra::shared::http
