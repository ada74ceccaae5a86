// Request paths as sent: split at "/" first, then each segment percent-decoded exactly once, so
// that "a%2Fb" stays one segment holding "a/b" and "%2E%2E" is the name "..", never a step up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::server::http {

// `target` is the request target as it arrived, query included. The leading "/" is required;
// "/" alone gives one empty segment and a trailing "/" an empty last segment. Nothing is
// given for a malformed escape (a "%" not followed by two hexadecimal digits).
std::optional<std::vector<std::string>> DecodePathSegments(std::string_view target);

}  // namespace tessra::server::http
