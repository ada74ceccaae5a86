/*
 * Checks that a terminal escape, newline, NUL, UTF-8 bytes and spaces, in path or method alike,
 * come out as %XX, while %XX text already in the path is copied unchanged.
 */
#include "server/http/request_log.h"

#include <gtest/gtest.h>

namespace tessra::server::http {
namespace {

TEST(RequestLogLineTest, WritesNonPrintableBytesEscaped) {
  EXPECT_EQ(RequestLogLine("GET", "/v1/projects/p/secrets/a%2Fb"),
            "GET /v1/projects/p/secrets/a%2Fb\n");
  EXPECT_EQ(RequestLogLine("GET", std::string_view("/a\x1b[2J\n\0b\xC3\xA9 c", 13)),
            "GET /a%1B[2J%0A%00b%C3%A9%20c\n");
  EXPECT_EQ(RequestLogLine("P\nUT", "/"), "P%0AUT /\n");
}

}  // namespace
}  // namespace tessra::server::http
