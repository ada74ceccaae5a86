/*
 * Percent-encodes one path segment byte by byte, keeping only the unreserved ASCII set. The two
 * dot segments are returned fully encoded before the loop, since the loop would otherwise pass
 * their dots through unchanged.
 */
#include "shared/http/path_segment.h"

#include <fmt/core.h>

namespace tessra::shared::http {

std::string EscapePathSegment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace tessra::shared::http
