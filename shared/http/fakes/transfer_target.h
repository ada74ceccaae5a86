// Where libcurl's transfer goes for a URL handed to it as CURLOPT_URL: the transfer reads the
// text again with its own flags, and this reads it the same way, so that a test or a fuzzer can
// hold every decision against the host that is really connected to.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "shared/http/curl_api.h"

namespace tessra::shared::http::fakes {

struct TransferTarget {
  std::string scheme;
  std::string host;  // spelt as Url::Hostname spells it
};

inline Result<TransferTarget> ReadAsTransfer(std::string_view url) {
  TRY_ASSIGN(const CurlApi* api, CurlApi::Get());
  const CurlApi& curl = *api;
  CURLU* handle = curl.curl_url();
  const std::string text(url);
  // The flags of libcurl's easy handle, given CURLOPT_PATH_AS_IS.
  const unsigned flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    if (curl.curl_url_get(handle, which, &value, 0) != CURLUE_OK) return std::string();
    std::string out(value);
    curl.curl_free(value);
    return out;
  };
  const CURLUcode code = curl.curl_url_set(handle, CURLUPART_URL, text.c_str(), flags);
  TransferTarget target;
  if (code == CURLUE_OK) {
    target.scheme = part(CURLUPART_SCHEME);
    std::string host = part(CURLUPART_HOST);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string zone = part(CURLUPART_ZONEID);
    target.host = zone.empty() ? host : host + "%" + zone;
  }
  curl.curl_url_cleanup(handle);
  TRY(Check(curl, code, "reading", text.c_str()));
  return target;
}

}  // namespace tessra::shared::http::fakes
