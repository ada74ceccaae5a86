/*
 * Checks DecodePathSegments against targets it must accept, comparing whole segment lists, and
 * against targets it must refuse.
 */
#include "server/http/path_segments.h"

#include <gtest/gtest.h>

namespace tessra::server::http {
namespace {

using Segments = std::vector<std::string>;

TEST(DecodePathSegmentsTest, SplitsBeforeDecodingAndDecodesOnce) {
  struct Case {
    std::string_view target;
    Segments want;
  };
  // An escaped "/" or ".." stays inside one segment, "%252F" is decoded once to "%2F", "+" stays
  // literal, hex of either case decodes to raw bytes with no UTF-8 check, an escaped NUL is kept
  // inside the string, and the query is cut off even when it holds "/".
  const Case cases[] = {
      {"/v1/token", {"v1", "token"}},
      {"/v1/projects/p/secrets/a%2Fb", {"v1", "projects", "p", "secrets", "a/b"}},
      {"/v1/projects/p/secrets/%2E%2E", {"v1", "projects", "p", "secrets", ".."}},
      {"/v1/projects/p/secrets/..", {"v1", "projects", "p", "secrets", ".."}},
      {"/v1/projects/p/secrets/%252F", {"v1", "projects", "p", "secrets", "%2F"}},
      {"/v1/projects/p/secrets/a+b%20c%3F%23", {"v1", "projects", "p", "secrets", "a+b c?#"}},
      {"/v1/projects/p/secrets/%c3%a9%FF", {"v1", "projects", "p", "secrets", "\xC3\xA9\xFF"}},
      {"/v1/projects/p/secrets/a%00b", {"v1", "projects", "p", "secrets", std::string("a\0b", 3)}},
      {"/v1/projects/p/secrets/", {"v1", "projects", "p", "secrets", ""}},
      {"/v1/projects/p/secrets?key=x/y", {"v1", "projects", "p", "secrets"}},
      {"/", {""}},
      {"//", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = DecodePathSegments(c.target);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodePathSegmentsTest, RefusesMalformedTargets) {
  // An empty target, no leading "/", a truncated escape and non-hex digits.
  for (std::string_view target : {"", "v1/token", "/v1/a%", "/v1/a%2", "/v1/a%zz/b", "/%G0"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(DecodePathSegments(target));
  }
}

}  // namespace
}  // namespace tessra::server::http
