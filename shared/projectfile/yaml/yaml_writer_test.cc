/*
 * Checks the exact text EncodeValue returns, grouped by the form the writer should choose: plain,
 * double-quoted because plain would read as a non-string, single-quoted, double-quoted for
 * escapes, line breaks other than the line feed, literal block, and base64 under !!binary. Every
 * parameterized case runs EncodeValue at indent 4, so block cases show a four-space margin. Two
 * ordinary tests cover AppendEntry. They show that a value never changes form for its length, and
 * that keys follow the value rules plus their own: no line break as itself, "<<" quoted, and a key
 * over 1000 characters written as "? key".
 */
#include "shared/projectfile/yaml/yaml_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tessra::projectfile::yaml {
namespace {

// One input and the whole string EncodeValue must return for it.
struct QuotingCase {
  std::string value;
  std::string want;
};

// Each INSTANTIATE_TEST_SUITE_P below adds a named group of cases to this one parameterized test.
class Quoting : public testing::TestWithParam<QuotingCase> {};

// The indent only shows in literal blocks and long binary values; streaming the input names the
// failing case.
TEST_P(Quoting, EncodeValue) {
  EXPECT_EQ(EncodeValue(GetParam().value, 4), GetParam().want) << GetParam().value;
}

// Strings that must stay plain. A ':' or '#' is harmless unless a blank follows the colon or
// precedes the hash, and a leading '-', '?' or ':' is harmless before a non-blank. The expected
// output treats "inf", "0x" and "2024-02-30" as strings. A no-break space (U+00A0) is above the
// 0x80-0x9F range that counts as unprintable. "<<" stays plain as a value; only keys quote it.
INSTANTIATE_TEST_SUITE_P(
    Plain, Quoting,
    testing::Values(QuotingCase{"payments-service", "payments-service"},
                    QuotingCase{"it's", "it's"}, QuotingCase{"a:b", "a:b"},
                    QuotingCase{"https://user@x.example:8443/p/a?q=1&r=2#frag",
                                "https://user@x.example:8443/p/a?q=1&r=2#frag"},
                    QuotingCase{"a#b", "a#b"}, QuotingCase{"-a", "-a"}, QuotingCase{"?a", "?a"},
                    QuotingCase{":a", ":a"}, QuotingCase{"inf", "inf"}, QuotingCase{"_", "_"},
                    QuotingCase{"0x", "0x"}, QuotingCase{"2024-02-30", "2024-02-30"},
                    QuotingCase{"2024-01-31 10:00:00Z", "2024-01-31 10:00:00Z"},
                    QuotingCase{"0x10000000000000000", "0x10000000000000000"},
                    QuotingCase{"caf\xC3\xA9 \xC2\xA0x", "caf\xC3\xA9 \xC2\xA0x"},
                    QuotingCase{"<<", "<<"}));

// Values that would be read back as null, a boolean, a number, a sexagesimal number or a
// timestamp, here or by an older reader, are double-quoted even when plain would otherwise be
// allowed. The empty string is caught by its own check before CannotBePlain, which reads v[0].
INSTANTIATE_TEST_SUITE_P(
    ReadsAsNonString, Quoting,
    testing::Values(
        QuotingCase{"", R"("")"}, QuotingCase{"123", R"("123")"}, QuotingCase{"yes", R"("yes")"},
        QuotingCase{"null", R"("null")"}, QuotingCase{"~", R"("~")"}, QuotingCase{"N", R"("N")"},
        QuotingCase{"off", R"("off")"}, QuotingCase{"TRUE", R"("TRUE")"},
        QuotingCase{"-.Inf", R"("-.Inf")"}, QuotingCase{".NaN", R"(".NaN")"},
        QuotingCase{".5", R"(".5")"}, QuotingCase{"1.", R"("1.")"},
        QuotingCase{"1e3", R"("1e3")"}, QuotingCase{"+1_000", R"("+1_000")"},
        QuotingCase{"0x1F", R"("0x1F")"}, QuotingCase{"0o17", R"("0o17")"},
        QuotingCase{"017", R"("017")"}, QuotingCase{"0b101", R"("0b101")"},
        QuotingCase{"-0x8000000000000000", R"("-0x8000000000000000")"},
        QuotingCase{"123456789012345678901234567890", R"("123456789012345678901234567890")"},
        QuotingCase{"1:30", R"("1:30")"}, QuotingCase{"-190:20:30.15", R"("-190:20:30.15")"},
        QuotingCase{"2024-01-31", R"("2024-01-31")"}, QuotingCase{"2024-2-29", R"("2024-2-29")"},
        QuotingCase{"2024-01-31T10:00:00.5Z", R"("2024-01-31T10:00:00.5Z")"},
        QuotingCase{"2024-01-31t1:2:3+01:00", R"("2024-01-31t1:2:3+01:00")"},
        QuotingCase{"2024-01-31 10:00:00", R"("2024-01-31 10:00:00")"}));

// Strings that cannot be plain but have no tab, unprintable character or other break get single
// quotes. A quote inside is doubled: "'it''s" becomes ' + '' + it + '''' + s + ', that is
// "'''it''''s'".
INSTANTIATE_TEST_SUITE_P(
    SingleQuoted, Quoting,
    testing::Values(QuotingCase{"#payments", "'#payments'"},
                    QuotingCase{" payments", "' payments'"}, QuotingCase{"a ", "'a '"},
                    QuotingCase{"a: b", "'a: b'"}, QuotingCase{"a:", "'a:'"},
                    QuotingCase{"a #b", "'a #b'"}, QuotingCase{"- a", "'- a'"},
                    QuotingCase{"-", "'-'"}, QuotingCase{"?", "'?'"}, QuotingCase{":", "':'"},
                    QuotingCase{"--- x", "'--- x'"}, QuotingCase{"...", "'...'"},
                    QuotingCase{"'", "''''"}, QuotingCase{"'it''s", "'''it''''s'"},
                    QuotingCase{"\"q\"", "'\"q\"'"}, QuotingCase{"*x", "'*x'"},
                    QuotingCase{"`cmd`", "'`cmd`'"}, QuotingCase{"@x", "'@x'"}));

INSTANTIATE_TEST_SUITE_P(
    DoubleQuoted, Quoting,
    testing::Values(
        QuotingCase{"a\tb", R"("a\tb")"}, QuotingCase{"\t", R"("\t")"},
        QuotingCase{"a\rb", R"("a\rb")"}, QuotingCase{"a\"\\b\x01", R"("a\"\\b\x01")"},
        QuotingCase{std::string("\0\a\b\v\f\x1B\x7F", 7), R"("\0\a\b\v\f\e\x7F")"},
        QuotingCase{"\xC2\x85\xC2\x9F", R"("\N\x9F")"},
        QuotingCase{"\xEF\xBB\xBFx\xEF\xBF\xBF", R"("\uFEFFx\uFFFF")"},
        QuotingCase{"smile \xF0\x9F\x98\x80", R"("smile \U0001F600")"},
        QuotingCase{"a \xE2\x80\xA8" "b", R"("a \Lb")"},
        // Line breaks that a literal block cannot carry.
        QuotingCase{"a \nb", R"("a \nb")"}, QuotingCase{"a\nb ", R"("a\nb ")"},
        QuotingCase{"a\n\x01", R"("a\n\x01")"},
        QuotingCase{"a\n\xE2\x80\xA9", R"("a\n\P")"}));

// Written as themselves these would start a new line for a YAML 1.1 reader, even in quotes.
INSTANTIATE_TEST_SUITE_P(
    OtherBreaks, Quoting,
    testing::Values(QuotingCase{"a\xE2\x80\xA8" "b", R"("a\Lb")"},
                    QuotingCase{"a\xE2\x80\xA9" "b", R"("a\Pb")"},
                    QuotingCase{"a\xC2\x85" "b", R"("a\Nb")"},
                    QuotingCase{"\xE2\x80\xA8... = x ", R"("\L... = x ")"},
                    QuotingCase{"\xE2\x80\xA9--- x ", R"("\P--- x ")"},
                    QuotingCase{"\xC2\x85...", R"("\N...")"},
                    QuotingCase{" \xE2\x80\xA8", R"(" \L")"},
                    QuotingCase{"\xE2\x80\xA9 ", R"("\P ")"}));

// Header indicators traced: "a\nb" lacks a final break, giving "|-". "a\n\nb\n" has exactly one
// final break, keeping the default "|", and its empty line gets no margin. "a\n\n" ends in two
// breaks, giving "|+". "\n" starts with a break, giving "4", and is one byte long, giving "+"; its
// body is a single empty line. A leading space or tab also forces "4". A tab, '#' or ': ' inside a
// block needs no escaping.
INSTANTIATE_TEST_SUITE_P(
    LiteralBlock, Quoting,
    testing::Values(QuotingCase{"a\nb", "|-\n    a\n    b"},
                    QuotingCase{"a\n\nb\n", "|\n    a\n\n    b"},
                    QuotingCase{"a\n\n", "|+\n    a\n"}, QuotingCase{"\n", "|4+\n"},
                    QuotingCase{" a\nb", "|4-\n     a\n    b"},
                    QuotingCase{"\na", "|4-\n\n    a"},
                    QuotingCase{"\ta\n#b c: d\t", "|4-\n    \ta\n    #b c: d\t"}));

// Bytes that are not valid UTF-8 go to base64. Here 51 bytes give 68 characters, under the
// 70-character width, so the value stays on one line. 52 bytes give 72 characters, which are cut
// into 70 + 2 in a "|-" block: 17 groups of 0xFF encode as 68 '/', and the last byte as "/w==".
INSTANTIATE_TEST_SUITE_P(
    Binary, Quoting,
    testing::Values(QuotingCase{"\xFF", "!!binary /w=="},
                    QuotingCase{"ok\xC3", "!!binary b2vD"},
                    QuotingCase{"\xED\xA0\x80", "!!binary 7aCA"},  // an encoded surrogate
                    QuotingCase{std::string(51, '\xFF'),           // 68 characters of base64
                                "!!binary " + std::string(67, '/') + "/"},
                    QuotingCase{std::string(52, '\xFF'),  // 72: two lines
                                "!!binary |-\n    " + std::string(69, '/') + "w\n    =="}));

// The 5000-character string is passed as the value. Only keys ever switch to a multi-line form, so
// the value stays on one line.
TEST(AppendEntry, LongValuesStayOnOneLine) {
  const std::string key(5000, 'k');
  std::string out;
  AppendEntry(out, 0, "setupKey", key);
  EXPECT_EQ(out, "setupKey: " + key + "\n");
}

// "1" is double-quoted as a number. "<<" is single-quoted so it is not a merge key. "a\nb" is
// double-quoted, not a block, because a key stays on its line. A key of invalid UTF-8 is written
// as !!binary. A key of 1001 characters exceeds the 1000 limit and becomes "? key" with ": v" at
// the same indent.
TEST(AppendEntry, KeysAreQuotedLikeValues) {
  struct {
    std::string key, want;
  } cases[] = {
      {"API_KEY", "    API_KEY: v\n"},
      {"1", "    \"1\": v\n"},
      {"a: b", "    'a: b': v\n"},
      {"<<", "    '<<': v\n"},
      {"a\nb", "    \"a\\nb\": v\n"},
      {"a\xE2\x80\xA8" "b", "    \"a\\Lb\": v\n"},
      {"\xFF", "    !!binary /w==: v\n"},
      {std::string(1001, 'k'), "    ? " + std::string(1001, 'k') + "\n    : v\n"},
  };
  // A fresh string for each case, because AppendEntry appends to whatever `out` already holds.
  for (const auto& c : cases) {
    std::string out;
    AppendEntry(out, 4, c.key, "v");
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace tessra::projectfile::yaml
