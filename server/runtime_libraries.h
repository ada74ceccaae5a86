// The libraries that tessra-server opens with dlopen (shared/dynamic_library.h), each with the
// Debian package that ships it: libpq only for --database, so that a server on its data folder
// never maps libpq and what it pulls in (Kerberos, LDAP, ...); libcurl and zlib, the HTTP layer's
// (included below), only for the operator's commands, which are clients of a running server, so
// that serve never maps them. Nothing records a library loaded at run time in the binary, so the
// build reads this file and the ones it includes for the tessra-server package's Depends. Keep
// one definition per line.
#pragma once

#include "shared/dynamic_library.h"
#include "shared/http/runtime_libraries.h"

namespace tessra::server {

using shared::RuntimeLibrary;

inline constexpr RuntimeLibrary kLibpq{"libpq.so.5", "libpq5"};

inline constexpr RuntimeLibrary kRuntimeLibraries[] = {kLibpq, shared::http::kLibcurl,
                                                       shared::http::kZlib};

}  // namespace tessra::server
