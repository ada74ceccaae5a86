// libcurl, opened at run time on first use (never linked): the functions the HTTP layer calls, and
// checked calls that turn a failure into an error naming what was being done.
#pragma once

// The type-checking macros would rewrite calls through the symbol table below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string_view>

#include "shared/dynamic_library.h"
#include "shared/http/runtime_libraries.h"

namespace tessra::shared::http {

#define TESSRA_CURL_SYMBOLS(X)                                                             \
  X(curl_easy_init) X(curl_easy_reset) X(curl_easy_setopt) X(curl_easy_perform)            \
  X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)   \
  X(curl_url) X(curl_url_dup) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get)          \
  X(curl_url_strerror) X(curl_free) X(curl_multi_init) X(curl_multi_setopt)                   \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) \
  X(curl_multi_info_read) X(curl_multi_strerror) X(curl_share_init) X(curl_share_setopt)      \
  X(curl_share_strerror)
TESSRA_SYMBOL_TABLE(CurlApi, ::tessra::shared::http::kLibcurl, TESSRA_CURL_SYMBOLS);

// A libcurl constant followed by its name, for the checked calls: CURL_NAMED(CURLOPT_URL).
#define CURL_NAMED(constant) constant, #constant

// Nothing when `code` is success; otherwise "libcurl: <doing> <name>: <libcurl's reason>". A
// libcurl that lacks an option says so here instead of quietly doing without it.
Result<void> Check(const CurlApi& curl, CURLcode code, std::string_view doing, const char* name);
Result<void> Check(const CurlApi& curl, CURLUcode code, std::string_view doing, const char* name);
Result<void> Check(const CurlApi& curl, CURLMcode code, std::string_view doing, const char* name);
Result<void> Check(const CurlApi& curl, CURLSHcode code, std::string_view doing, const char* name);

template <typename T>
Result<void> SetOption(const CurlApi& curl, CURL* handle, CURLoption option, const char* name,
                       T value) {
  return Check(curl, curl.curl_easy_setopt(handle, option, value), "setting", name);
}

template <typename T>
Result<void> SetMultiOption(const CurlApi& curl, CURLM* multi, CURLMoption option,
                            const char* name, T value) {
  return Check(curl, curl.curl_multi_setopt(multi, option, value), "setting", name);
}

template <typename T>
Result<void> GetInfo(const CurlApi& curl, CURL* handle, CURLINFO info, const char* name, T* out) {
  return Check(curl, curl.curl_easy_getinfo(handle, info, out), "reading", name);
}

}  // namespace tessra::shared::http
