/*
 * Splits a request target into path segments and percent-decodes each segment on its own, so an
 * encoded slash stays inside its segment.
 */
#include "emulator/path_segments.h"

#include "shared/text.h"

namespace tessra::emulator {
namespace {

std::optional<std::string> PercentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // A '%' needs two characters after it, so "%4" at the end of a segment is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int high = shared::HexDigitValue(raw[i + 1]);
    int low = shared::HexDigitValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> DecodePathSegments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // The query is cut at the first '?'. "/" yields one empty segment, and "/a/" ends with an empty
  // one.
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string> segments;
  while (true) {
    size_t slash = path.find('/');
    auto segment = PercentDecode(path.substr(0, slash));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace tessra::emulator
