/*
 * Checks a root key rotation's output against the stored projects. It also runs the rotation
 * callback, so that the callback's own failure, or a mismatch in the projects it hands back, is
 * both recorded in `refused` and returned.
 */
#include "server/storage/rewrap_check.h"

#include <set>
#include <string>

namespace tessra::server::storage {

Result<void> CheckRewrapCoversProjects(const std::vector<ProjectRow>& stored,
                                       const std::vector<RewrappedProject>& rewrapped) {
  std::set<std::string, std::less<>> names;
  for (const ProjectRow& project : stored) names.insert(project.name);
  for (const RewrappedProject& project : rewrapped) {
    // Each name may be taken off the set once; a second or an unknown one finds nothing.
    if (names.erase(project.name) != 1) {
      return Fail("the rewrapped projects do not match the stored ones");
    }
  }
  // For example, stored {a, b} with rewrapped {a, a} fails on the second a; rewrapped {a} alone
  // passes the loop but leaves b here and fails.
  if (!names.empty()) return Fail("the rewrapped projects do not match the stored ones");
  return {};
}

Result<std::pair<KeyRecord, std::vector<RewrappedProject>>> RunRewrap(
    const Storage::Rewrap& rewrap, const KeyRecord& current,
    const std::vector<ProjectRow>& projects, std::optional<Error>& refused) {
  auto rewrapped = rewrap(current, projects);
  if (!rewrapped) {
    refused = rewrapped.error();
    // The callback's error is returned as is, so the caller sees it unchanged rather than wrapped.
    return rewrapped;
  }
  if (Result<void> covered = CheckRewrapCoversProjects(projects, rewrapped->second); !covered) {
    refused = covered.error();
    return Fail(covered.error());
  }
  return rewrapped;
}

}  // namespace tessra::server::storage
