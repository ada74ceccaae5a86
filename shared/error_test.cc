/*
 * Tests Error's wrapping and the TRY macros through a two-level call chain that fails or succeeds
 * on one flag.
 */
#include "shared/error.h"

#include <gtest/gtest.h>

namespace tessra {
namespace {

Result<int> Inner(bool ok) {
  if (!ok) return Fail("connection refused");
  return 7;
}

Result<int> Outer(bool ok) {
  auto value = Inner(ok);
  // The inner failure becomes the cause, and its text follows the context after ": ".
  if (!value) return Wrap("request to /v1/token failed", value.error());
  return *value + 1;
}

Result<int> UsesTry(bool ok) {
  // With ok true, value is 7, the TRY passes and the result is 14. With ok false, this line
  // returns the bare "connection refused", with no added context.
  TRY_ASSIGN(int value, Inner(ok));
  TRY(Inner(ok));
  return value * 2;
}

TEST(ErrorTest, WrapBuildsContextColonInnerAndKeepsCause) {
  auto r = Outer(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request to /v1/token failed: connection refused");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "connection refused");
  EXPECT_EQ(r.error().cause()->cause(), nullptr);
  EXPECT_EQ(*Outer(true), 8);
}

TEST(ErrorTest, TryMacrosPassValuesAndFailures) {
  EXPECT_EQ(*UsesTry(true), 14);
  EXPECT_EQ(UsesTry(false).error().message(), "connection refused");
}

}  // namespace
}  // namespace tessra
