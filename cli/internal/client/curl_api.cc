/*
 * Turns each of libcurl's four result-code kinds into a Result: the OK code passes, and any other
 * fails with the action, the item and the text from the matching strerror function, read through
 * the CurlApi table.
 */
#include "cli/internal/client/curl_api.h"

#include <fmt/core.h>

namespace tessra::client {

// Example: a failing code with doing "setting" and name "CURLOPT_URL" gives "libcurl: setting
// CURLOPT_URL: " followed by libcurl's text for that code.
Result<void> Check(const CurlApi& curl, CURLcode code, std::string_view doing, const char* name) {
  if (code == CURLE_OK) return {};
  return Fail(fmt::format("libcurl: {} {}: {}", doing, name, curl.curl_easy_strerror(code)));
}

Result<void> Check(const CurlApi& curl, CURLUcode code, std::string_view doing, const char* name) {
  if (code == CURLUE_OK) return {};
  return Fail(fmt::format("libcurl: {} {}: {}", doing, name, curl.curl_url_strerror(code)));
}

Result<void> Check(const CurlApi& curl, CURLMcode code, std::string_view doing, const char* name) {
  if (code == CURLM_OK) return {};
  return Fail(fmt::format("libcurl: {} {}: {}", doing, name, curl.curl_multi_strerror(code)));
}

Result<void> Check(const CurlApi& curl, CURLSHcode code, std::string_view doing, const char* name) {
  if (code == CURLSHE_OK) return {};
  return Fail(fmt::format("libcurl: {} {}: {}", doing, name, curl.curl_share_strerror(code)));
}

}  // namespace tessra::client
