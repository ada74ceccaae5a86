// The libraries that tessra-server opens with dlopen (shared/dynamic_library.h), each with the
// Debian package that ships it: libpq only for --database, so that a server on its data folder
// never maps libpq and what it pulls in (Kerberos, LDAP, ...). Nothing records a library loaded
// at run time in the binary, so the build reads this file for the tessra-server package's
// Depends. Keep one definition per line.
#pragma once

#include "shared/dynamic_library.h"

namespace tessra::server {

using shared::RuntimeLibrary;

inline constexpr RuntimeLibrary kLibpq{"libpq.so.5", "libpq5"};

inline constexpr RuntimeLibrary kRuntimeLibraries[] = {kLibpq};

}  // namespace tessra::server
