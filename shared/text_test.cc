/*
 * Table-driven checks of the byte-wise helpers declared in shared/text.h, each row pairing an
 * input with the expected result and printing the input when it fails. The rows sit on the edges
 * the helpers promise: bytes beside the hex digit ranges, truncated or non-hex escapes, non-ASCII
 * bytes left alone by case folding, a final newline that ends a line, empty parts that are kept,
 * and host names that only match on a label boundary.
 */
#include "shared/text.h"

#include <gtest/gtest.h>

namespace tessra::shared {
namespace {

TEST(TextTest, HexDigitValue) {
  struct Case {
    char c;
    int want;
  };
  // Each range is flanked on both sides: '/' and ':' around '0'..'9', '@' and 'G' around 'A'..'F',
  // '`' and 'g' around 'a'..'f'. '\xff' is a byte that is negative where char is signed.
  const Case cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},  {'F', 15},
      {'/', -1},  {':', -1},  {'@', -1},  {'G', -1},  {'`', -1},  {'g', -1},
      {' ', -1},  {'\0', -1}, {'\xff', -1},
  };
  // int(c.c) prints the character's code, since '\0' or '\xff' would not show readably in the
  // failure message.
  for (const Case& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.want) << int(c.c);
}

TEST(TextTest, PercentDecode) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // "%00" and "%ff" show that any byte, NUL included, can be produced; "x%4" fails even after
  // plain text, and "%4g" needs both characters after "%" to be hex.
  const Case cases[] = {
      {"", ""},           {"plain", "plain"},  {"%41%62", "Ab"},   {"a%2fb", "a/b"},
      {"%00", std::string(1, '\0')},          {"%ff", "\xff"},     {"%", std::nullopt},
      {"%4", std::nullopt}, {"x%4", std::nullopt}, {"%zz", std::nullopt}, {"%4g", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.text), c.want) << c.text;
}

TEST(TextTest, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiLower("MiXeD-09_@[`{"), "mixed-09_@[`{");
  EXPECT_EQ(AsciiLower("\xC3\x9C" "BER"), "\xC3\x9C" "ber");  // "ÜBER": only ASCII folds
  EXPECT_EQ(AsciiLower(""), "");
  EXPECT_EQ(AsciiLower('Z'), 'z');
  EXPECT_EQ(AsciiLower('\xC0'), '\xC0');
}

TEST(TextTest, AsciiUpperLeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiUpper("MiXeD-09_@[`{"), "MIXED-09_@[`{");
  EXPECT_EQ(AsciiUpper("\xC3\xBC" "ber"), "\xC3\xBC" "BER");  // "über"
}

TEST(TextTest, SplitLines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), Lines{});
  EXPECT_EQ(SplitLines("one"), Lines{"one"});
  EXPECT_EQ(SplitLines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb"), (Lines{"a", "", "b"}));
  // A lone "\n" ends one empty line, so the result has one element, not two.
  EXPECT_EQ(SplitLines("\n"), Lines{""});
}

TEST(TextTest, SplitKeepsEmptyParts) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), Parts{});
  EXPECT_EQ(Split("a", ','), Parts{"a"});
  EXPECT_EQ(Split("a,,b", ','), (Parts{"a", "", "b"}));
  // One separator gives two empty parts, while the empty text gives none at all.
  EXPECT_EQ(Split(",", ','), (Parts{"", ""}));
}

TEST(TextTest, Trim) {
  struct Case {
    std::string_view text, chars, both, end;
  };
  const Case cases[] = {
      {"", kAsciiSpace, "", ""},
      {" \t\n\v\f\r", kAsciiSpace, "", ""},
      {" \ta b\t ", kBlanks, "a b", " \ta b"},
      {"\n a \r", kAsciiSpace, "a", "\n a"},
      // Only the characters asked for: a line break is no blank.
      {"\n a \n", kBlanks, "\n a \n", "\n a \n"},
      {"x", kAsciiSpace, "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.text, c.chars), c.both) << c.text;
    EXPECT_EQ(TrimEnd(c.text, c.chars), c.end) << c.text;
  }
}

TEST(TextTest, DomainOrSubdomain) {
  const struct {
    std::string_view host, domain;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},      {"api.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},  {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false}, {"::1", ":1", false},
      {"fe80::1%eth0", "eth0", false},
  };
  // The last two rows are IPv6 literals whose text ends with the domain ("::1" ends in ":1",
  // "fe80::1%eth0" in "eth0"), which must still not match.
  for (const auto& c : cases) {
    EXPECT_EQ(IsDomainOrSubdomain(c.host, c.domain), c.want) << c.host << " " << c.domain;
  }
}

}  // namespace
}  // namespace tessra::shared
