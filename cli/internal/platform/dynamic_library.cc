/*
 * Opens shared libraries with dlopen and looks up their symbols, turning each failure into an
 * error that names the library.
 */
#include "cli/internal/platform/dynamic_library.h"

#include <dlfcn.h>

#include <string>

namespace tessra::platform {

Result<DynamicLibrary> DynamicLibrary::Open(const RuntimeLibrary& library) {
  const char* soname = library.soname;
  // RTLD_NOW resolves every symbol at load, so a library missing something fails here rather than
  // at a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("loading ") + soname + ": " + (why ? why : "unknown error"));
  }
  return DynamicLibrary(handle, soname);
}

Result<void*> DynamicLibrary::Symbol(const char* name) const {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    return Fail(std::string("loading ") + soname_ + ": symbol " + name + " not found");
  }
  return symbol;
}

}  // namespace tessra::platform
