// Absolute http(s) URLs as libcurl reads them, and resolution of redirect locations. Every
// decision about a request (scheme, host, port, proxy, where the credential may go) is taken on
// libcurl's own reading, and the text handed to the transport is the one that reading produced,
// so the connection goes where the decision looked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shared/error.h"

struct Curl_URL;

namespace tessra::shared::http {

class Url {
 public:
  // Lower case.
  const std::string& Scheme() const { return scheme_; }
  // The host for comparisons: lower case, percent escapes decoded, an IPv6 literal without its
  // brackets and with its zone after "%". Empty when the URL names no host.
  const std::string& Hostname() const { return hostname_; }
  // The port to connect to: the explicit one, else the scheme's default.
  const std::string& Port() const { return port_; }
  // The URL as requested: no fragment, "/" for an empty path, the path's dot segments kept.
  const std::string& RequestUrl() const { return request_url_; }
  // The URL as named in a Referer header: like RequestUrl, without the user information.
  const std::string& RefererUrl() const { return referer_url_; }

  // Resolves a redirect location against this URL (absolute, scheme-relative, absolute-path or
  // relative reference), removing "." and ".." segments as URL resolution does.
  Result<Url> Resolve(std::string_view location) const;

 private:
  friend Result<Url> ParseUrl(std::string_view text);
  // The URL that `handle` holds once libcurl has read `reference` into it with `flags`.
  static Result<Url> Read(std::shared_ptr<Curl_URL> handle, std::string_view reference,
                          unsigned flags, std::string_view scheme_otherwise);

  std::shared_ptr<Curl_URL> handle_;  // none without a host; never changed, so copies share it
  std::string scheme_, hostname_, port_, request_url_, referer_url_;
};

// Parses an absolute URL. A malformed one fails with "parse "<text>": <what is wrong>". A URL
// that names no host ("http:///x", "mailto:x") parses, and fails when a request is sent to it.
Result<Url> ParseUrl(std::string_view text);

// Opens libcurl, which reads every URL: fails as ParseUrl would when it cannot be loaded.
Result<void> LoadUrlReader();

}  // namespace tessra::shared::http
