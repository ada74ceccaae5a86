#include "shared/quote.h"

#include <gtest/gtest.h>

namespace tessra::shared {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"café ünïcode ✓ 日本", R"("café ünïcode ✓ 日本")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"trunc\xe2\x82", R"("trunc\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong slash
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte order mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // language tag
      {"😀", R"("😀")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The quote here is ', so only ' needs a backslash and '"' does not.
TEST(QuoteTest, SingleCharacters) {
  EXPECT_EQ(QuoteChar('l'), "'l'");
  EXPECT_EQ(QuoteChar('\''), R"('\'')");
  EXPECT_EQ(QuoteChar('"'), R"('"')");
  EXPECT_EQ(QuoteChar('\n'), R"('\n')");
  EXPECT_EQ(QuoteChar(U'é'), "'é'");
}

// Tab may stand between backquotes. A backquote, a line feed, an invalid byte or a C1 character
// sends that word alone to Quote.
TEST(QuoteTest, BackquotedWordLists) {
  EXPECT_EQ(QuoteWordsBackquoted({}), "[]");
  EXPECT_EQ(QuoteWordsBackquoted({"bogus"}), "[`bogus`]");
  EXPECT_EQ(QuoteWordsBackquoted({"a", "tab\there"}), "[`a` `tab\there`]");
  EXPECT_EQ(QuoteWordsBackquoted({"back`tick", "new\nline"}), R"(["back`tick" "new\nline"])");
  EXPECT_EQ(QuoteWordsBackquoted({"bad\xff"}), R"(["bad\xff"])");
  EXPECT_EQ(QuoteWordsBackquoted({"c1\u0085", "csi\u009b2J"}), R"(["c1\u0085" "csi\u009b2J"])");
  EXPECT_EQ(QuoteWordsBackquoted({"caf\u00e9"}), "[`caf\u00e9`]");
}

// Only controls change. Quotes and backslashes stay, a raw 0x9B byte is escaped and a stray 0xFF
// is kept.
TEST(QuoteTest, ControlsEscapedAndTheRestKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \"text\" with \\ and café ✓", "plain \"text\" with \\ and café ✓"},
      {"\x1b]0;title\x07", R"(\x1b]0;title\a)"},
      {"line\nfaked\r\t", R"(line\nfaked\r\t)"},
      {"del\x7f", R"(del\x7f)"},
      {"csi\u009b2J", R"(csi\u009b2J)"},
      {"raw c1 \x9b" "2J, stray \xff", "raw c1 \\x9b2J, stray \xff"},
      {std::string("nul\0", 4), R"(nul\x00)"},
      {"\xc2\xa0no-break space", "\xc2\xa0no-break space"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in), want) << in;
}

// '?' is not in the plain set, so the first URL is quoted. A no-break space is non-printable, and
// an invalid byte is never plain.
TEST(QuoteTest, ShellWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"payments-service", "payments-service"},
      {"https://user@host:8443/a_b.c?x=1%2C+y,z", "'https://user@host:8443/a_b.c?x=1%2C+y,z'"},
      {"http://h:1/a=b,c+d%20@e", "http://h:1/a=b,c+d%20@e"},
      {"日本-プロジェクト", "日本-プロジェクト"},
      {"", "''"},
      {"two words", "'two words'"},
      {"$(touch pwned)", "'$(touch pwned)'"},
      {"it's", R"('it'\''s')"},
      {"key;\x1b[2Jrm -rf ~", R"('key;\x1b[2Jrm -rf ~')"},
      {"nbsp\xc2\xa0", "'nbsp\xc2\xa0'"},
      {"bad\xff", "'bad\xff'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShellWord(in), want) << in;
}

}  // namespace
}  // namespace tessra::shared
