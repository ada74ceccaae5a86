// Absolute http(s) URLs as the client sends them, and resolution of redirect locations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::client {

struct Url {
  std::string scheme;                   // lower case
  std::optional<std::string> userinfo;  // text before "@", as written
  std::string host;                     // as written; an IPv6 literal keeps its brackets
  std::string port;                     // digits, or empty
  std::string path;                     // percent-encoded, as sent
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"; never sent

  // The host name for comparisons: lower case, without IPv6 brackets.
  std::string Hostname() const;
  // The port to connect to: the explicit one, else the scheme's default.
  std::string EffectivePort() const;
  // The URL as requested: no fragment, and "/" for an empty path.
  std::string RequestUrl() const;
  // The URL as named in a Referer header: like RequestUrl, without the user information.
  std::string RefererUrl() const;
};

// Parses an absolute URL ("scheme:" followed by the rest). Control characters, a malformed
// percent escape, a bad port or a character that cannot stand in a host name fail. Bytes that
// may not appear in a request line (blanks, non-ASCII, some punctuation) are percent-encoded.
Result<Url> ParseUrl(std::string_view text);

// Resolves a redirect location against the URL that answered with it (absolute, scheme-relative,
// absolute-path or relative reference), removing "." and ".." segments as URL resolution does.
Result<Url> ResolveReference(const Url& base, std::string_view reference);

}  // namespace tessra::client
