/*
 * Runs CleanPath over a table of paths covering empty input, repeated slashes, '.' elements, and
 * '..' at the root, at a relative front and mid-path.
 */
#include "cli/internal/process/clean_path.h"

#include <gtest/gtest.h>

namespace tessra::process {
namespace {

TEST(CleanPathTest, ResolvesByText) {
  const struct {
    const char* path;
    const char* cleaned;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//usr///bin//", "/usr/bin"},
      {"/usr/./bin/.", "/usr/bin"},
      {"./ls", "ls"},
      {"/usr/local/../bin/ls", "/usr/bin/ls"},
      {"/../../bin", "/bin"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"a/b/../../..", ".."},
      {"a/..", "."},
  };
  // The input is streamed on failure to show which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.cleaned) << "path: " << c.path;
  }
}

}  // namespace
}  // namespace tessra::process
