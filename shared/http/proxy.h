// Proxy selection from the environment, decided per request URL.
#pragma once

#include <functional>
#include <string>

#include "shared/http/curl_url.h"

namespace tessra::shared::http {

// Reads an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The proxy for `url`, or "" to connect directly. HTTPS_PROXY serves https URLs and HTTP_PROXY
// plain http ones (each name also in lower case; the upper-case one wins). NO_PROXY lists what
// is reached directly: "*" for everything, host names (which cover their subdomains; a leading
// "." or "*." for subdomains only), optionally with ":port", IP addresses and CIDR ranges.
// localhost and loopback addresses never go through a proxy.
std::string ProxyFor(const Url& url, const EnvLookup& env);

}  // namespace tessra::shared::http
