// Run-time loading of system libraries that only some commands need (the HTTP layer's libcurl
// and zlib; the client's libsystemd; the server's libpq).
//
// Linking them costs every process their start-up time and their memory, and pulls in their own
// dependencies, though help, flag errors or a server on its data folder never use them. Each
// layer that uses such a library declares the functions it calls in a symbol table; the library
// is opened and the table filled the first time the layer is used, then kept for the life of the
// process.
//
//   #define CURL_SYMBOLS(X) X(curl_easy_init) X(curl_easy_perform)
//   TESSRA_SYMBOL_TABLE(CurlApi, ::tessra::shared::http::kLibcurl, CURL_SYMBOLS);
//   TRY_ASSIGN(const CurlApi* curl, CurlApi::Get());
//   CURL* h = curl->curl_easy_init();
//
// The fields take their types from the library's own header (decltype), so a call through the
// table is checked exactly like a direct call.
#pragma once

#include "shared/error.h"

namespace tessra::shared {

// A library opened at run time, with the Debian package that ships it. Each program lists the
// ones it opens in its runtime_libraries.h (cli/internal/platform/, server/), which includes the
// lists of the shared layers it uses (shared/http/): nothing records a library loaded so in the
// binary, so the packaging reads those lists for the package's Depends.
struct RuntimeLibrary {
  const char* soname;   // what dlopen is given
  const char* package;  // the Debian package that ships it
};

class DynamicLibrary {
 public:
  // Opens a library of its program's runtime_libraries.h (or of a list it includes), and no
  // other: the package must depend on whatever is opened. The failure names the package to install. The handle is never closed.
  static Result<DynamicLibrary> Open(const RuntimeLibrary& library);
  Result<void*> Symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  void* handle_;
  const char* soname_;
};

}  // namespace tessra::shared

#define TESSRA_SYMBOL_FIELD_(name) decltype(&::name) name = nullptr;
#define TESSRA_SYMBOL_LOAD_(name)                                    \
  {                                                                  \
    auto symbol = library->Symbol(#name);                            \
    if (!symbol) return ::tessra::Fail(std::move(symbol).error());   \
    table.name = reinterpret_cast<decltype(&::name)>(*symbol);       \
  }

#define TESSRA_SYMBOL_TABLE(Type, runtime_library, LIST)                        \
  struct Type {                                                                 \
    LIST(TESSRA_SYMBOL_FIELD_)                                                  \
    /* Thread-safe: the table is filled once, by whichever thread comes first. */ \
    static ::tessra::Result<const Type*> Get() {                                \
      static const ::tessra::Result<Type> loaded = Load();                      \
      if (!loaded) return ::tessra::Fail(loaded.error());                       \
      return &*loaded;                                                          \
    }                                                                           \
                                                                                \
   private:                                                                     \
    static ::tessra::Result<Type> Load() {                                      \
      auto library = ::tessra::shared::DynamicLibrary::Open(runtime_library);   \
      if (!library) return ::tessra::Fail(std::move(library).error());          \
      Type table;                                                               \
      LIST(TESSRA_SYMBOL_LOAD_)                                                 \
      return table;                                                             \
    }                                                                           \
  }
