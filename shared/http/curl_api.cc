/*
 * Turns libcurl's four kinds of result code into Results. Each overload passes its success value
 * and the matching strerror function from the loaded table to one template. That template formats
 * the failure.
 */
#include "shared/http/curl_api.h"

#include <fmt/core.h>

namespace tessra::shared::http {
namespace {

// Every libcurl interface has its own result type and its own text for it.
template <typename Code>
Result<void> CheckCode(Code code, Code ok, const char* (*describe)(Code), std::string_view doing,
                       const char* name) {
  if (code == ok) return {};
  // describe is called only on failure. For example, doing "setting" and name "CURLOPT_URL" give
  // "libcurl: setting CURLOPT_URL: " followed by libcurl's own text.
  return Fail(fmt::format("libcurl: {} {}: {}", doing, name, describe(code)));
}

}  // namespace

Result<void> Check(const CurlApi& curl, CURLcode code, std::string_view doing, const char* name) {
  return CheckCode(code, CURLE_OK, curl.curl_easy_strerror, doing, name);
}

Result<void> Check(const CurlApi& curl, CURLUcode code, std::string_view doing, const char* name) {
  return CheckCode(code, CURLUE_OK, curl.curl_url_strerror, doing, name);
}

Result<void> Check(const CurlApi& curl, CURLMcode code, std::string_view doing, const char* name) {
  return CheckCode(code, CURLM_OK, curl.curl_multi_strerror, doing, name);
}

Result<void> Check(const CurlApi& curl, CURLSHcode code, std::string_view doing, const char* name) {
  return CheckCode(code, CURLSHE_OK, curl.curl_share_strerror, doing, name);
}

}  // namespace tessra::shared::http
