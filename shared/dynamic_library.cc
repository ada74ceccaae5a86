/*
 * Opens a library listed in a runtime_libraries.h with dlopen and finds its functions with dlsym.
 * Each failure becomes an error that names the library, and a failed open also names the package
 * to install.
 */
#include "shared/dynamic_library.h"

#include <dlfcn.h>

#include <fmt/core.h>

namespace tessra::shared {

Result<DynamicLibrary> DynamicLibrary::Open(const RuntimeLibrary& library) {
  // RTLD_NOW resolves every symbol the library needs at open time, so a broken dependency fails
  // here rather than at a later call.
  void* handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(fmt::format("loading {} (is the package {} installed?): {}", library.soname,
                            library.package, why != nullptr ? why : "unknown error"));
  }
  return DynamicLibrary(handle, library.soname);
}

Result<void*> DynamicLibrary::Symbol(const char* name) const {
  // Clears any earlier error left by dl functions before the lookup.
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    return Fail(fmt::format("loading {}: symbol {} not found", soname_, name));
  }
  return symbol;
}

}  // namespace tessra::shared
