#pragma once

#include <string>
#include <string_view>

namespace tessra::shared::http {

// `text` as one percent-encoded path segment: every byte other than ASCII letters, digits and
// "-._~" becomes %XX (upper-case hex). A segment that is exactly "." or ".." is encoded as well,
// so that no server or proxy on the way can read it as a step in the path.
std::string EscapePathSegment(std::string_view text);

}  // namespace tessra::shared::http
