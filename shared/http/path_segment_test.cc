/*
 * Checks EscapePathSegment on a slash, reserved punctuation, multi-byte UTF-8, empty input, both
 * dot segments, an unchanged three-dot segment and an embedded NUL.
 */
#include "shared/http/path_segment.h"

#include <gtest/gtest.h>

namespace tessra::shared::http {
namespace {

TEST(EscapePathSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"DB_URL-1.x~", "DB_URL-1.x~"},
      {"a/b", "a%2Fb"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"./", ".%2F"},
      {std::string_view("\0+", 2), "%00%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tessra::shared::http
