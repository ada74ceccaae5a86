/*
 * Normalizes a slash-separated path purely as text, by splitting it into elements and keeping a
 * stack of those that survive.
 */
#include "cli/internal/process/clean_path.h"

#include <vector>

namespace tessra::process {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A '..' cancels the last kept element unless that is itself '..'; with nothing to cancel it
      // stays in a relative path ("../a/../../b" gives "../../b") and is dropped under the root.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  // Only a relative path whose elements all cancelled leaves this empty, as "a/.." does; a rooted
  // path is at least "/".
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace tessra::process
