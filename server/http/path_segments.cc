/*
 * Splits a request target's path, query dropped, at every "/" and percent-decodes each segment
 * separately; a missing leading "/" or any bad escape refuses the whole target.
 */
#include "server/http/path_segments.h"

#include "shared/text.h"

namespace tessra::server::http {

std::optional<std::vector<std::string>> DecodePathSegments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string> segments;
  while (true) {
    size_t slash = path.find('/');
    auto segment = shared::PercentDecode(path.substr(0, slash));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    // npos marks the last segment, which is pushed even when it is empty after a trailing "/".
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace tessra::server::http
