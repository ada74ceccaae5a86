/*
 * Table tests for plain scalar resolution, the YAML 1.1 legacy checks, tag shortening and base64.
 * Each table row is checked independently and prints its input on failure, so one failing case
 * does not hide the others.
 */
#include "shared/projectfile/yaml/yaml_scalar.h"

#include <gtest/gtest.h>

#include "shared/projectfile/yaml/base64.h"

namespace tessra::projectfile::yaml {
namespace {

// The rows sit on each limit: exactly INT64_MIN and UINT64_MAX resolve to !!int and one past the
// signed limit does not, an 8 after 0o falls to !!str, only unsigned .nan is special, and 2023 is
// not a leap year.
TEST(ResolvePlainTag, Table) {
  struct {
    std::string_view text, tag;
  } cases[] = {
      {"", kNullTag}, {"~", kNullTag}, {"NULL", kNullTag}, {"nULL", kStrTag},
      {"True", kBoolTag}, {"tRUE", kStrTag}, {"yes", kStrTag},
      {"0", kIntTag}, {"-9223372036854775808", kIntTag}, {"18446744073709551615", kIntTag},
      {"0xFFFFFFFFFFFFFFFF", kIntTag}, {"-0x8000000000000001", kStrTag},
      {"18446744073709551616", kFloatTag},  // too large for an integer, still a number
      {"0o17", kIntTag}, {"0o18", kStrTag}, {"0b2", kStrTag}, {"1_0", kIntTag},
      {"+.5", kFloatTag}, {"1.e+5", kFloatTag}, {"1e", kStrTag}, {"e1", kStrTag},
      {".", kStrTag}, {"+", kStrTag}, {"-.INF", kFloatTag}, {"+.nan", kStrTag},
      {"2024-02-29", kTimestampTag}, {"2023-02-29", kStrTag}, {"2024-13-01", kStrTag},
      {"2024-1-2T3:04:05.123+05:30", kTimestampTag}, {"2024-01-02T03:04:05", kStrTag},
      {"2024-01-02 03:04:05.5", kTimestampTag}, {"2024-01-02 24:00:00", kStrTag},
      {"24-01-02", kStrTag}, {"1:30", kStrTag}, {"payments", kStrTag},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlainTag(c.text), c.tag) << c.text;
}

TEST(IsLegacyNonString, Table) {
  for (std::string_view t : {"y", "No", "ON", "off", "1:30", "-1_0:59:0.5", "12:5"}) {
    EXPECT_TRUE(IsLegacyNonString(t)) << t;
  }
  // "1:60" breaks the 0-5 rule for two-digit groups, and ":30" lacks the required leading digit.
  for (std::string_view t : {"yES", "o", "1:60", ":30", "1:", "1:30x", "true"}) {
    EXPECT_FALSE(IsLegacyNonString(t)) << t;
  }
}

TEST(ShortTag, Table) {
  EXPECT_EQ(ShortTag("tag:yaml.org,2002:int"), "!!int");
  EXPECT_EQ(ShortTag("!custom"), "!custom");
  EXPECT_EQ(ShortTag("tag:example.com,2000:app/x"), "tag:example.com,2000:app/x");
}

TEST(Base64, RoundTripAndRejects) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xFF\x00\x80"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), std::string(bytes));
  }
  EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
  EXPECT_EQ(DecodeBase64("Zm9v\nYg==\r\n"), "foob");
  // Each input is rejected for a different reason: a length that is not a multiple of four, a
  // third '=' in the last group, '=' where no padding is allowed, a space, and a character outside
  // the alphabet.
  for (std::string_view bad : {"Zm9", "Zm9vY===", "Zm=v", "Zm 9v", "Zm9v!g==", "=m9v"}) {
    EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tessra::projectfile::yaml
