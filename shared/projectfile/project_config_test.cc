/*
 * Tests decoding and loading of the project file. Table-driven cases map YAML text either to an
 * expected record or to an exact error message, limit tests feed deep nesting and alias bombs, and
 * loader tests write real files into a temporary directory. DecodesTo and FailsWith are
 * parameterized suites whose test names come from each case's name field. LoadProjectConfigTest
 * checks the path-prefixed messages that LoadProjectConfig adds, and that the decoder's own error
 * stays reachable as the cause.
 */
#include "shared/projectfile/project_config.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace tessra::projectfile {
namespace {

using Secrets = std::map<std::string, std::string>;

// Latin-1 text as UTF-16 after a byte-order mark.
std::string Utf16(std::string bom, std::string_view latin1, bool big_endian) {
  // Each Latin-1 byte is its own UTF-16 code unit, so it gains a zero high byte. For 'p',
  // little-endian gives 'p','\0' and big-endian gives '\0','p'.
  for (char c : latin1) {
    bom += big_endian ? '\0' : c;
    bom += big_endian ? c : '\0';
  }
  return bom;
}

// One decoding case: a test name, the YAML input and the record it must decode to.
struct DecodeCase {
  const char* name;
  std::string yaml;
  ProjectConfig want;
};

class DecodesTo : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodesTo, Record) {
  const DecodeCase& c = GetParam();
  auto got = DecodeProjectConfig(c.yaml);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Fields are compared one by one so that a failure names the field that differs.
  EXPECT_EQ(got->Project, c.want.Project);
  EXPECT_EQ(got->APIURL, c.want.APIURL);
  EXPECT_EQ(got->SetupKey, c.want.SetupKey);
  EXPECT_EQ(got->Secrets, c.want.Secrets);
}

// Empty input, comments only, a bare marker and a null root all decode to an empty record, because
// the project-name check belongs to the loader. Plain scalars keep their source text whatever type
// they resolve to, nulls leave fields untouched, and only the first document is parsed. In
// MergeListEarlierWins, the sources one and two are walked in order: A=1 and C=1 come from one,
// then two adds B=2 and skips A, and finally two's own merge adds D=2.
INSTANTIATE_TEST_SUITE_P(
    Decoding, DecodesTo,
    ::testing::Values(
        DecodeCase{"Empty", "", {}},
        DecodeCase{"CommentsOnly", "# a comment\n\n   # another\n", {}},
        DecodeCase{"DocumentMarkerOnly", "---\n", {}},
        DecodeCase{"NullRoot", "~\n", {}},
        DecodeCase{"AllFields",
                   "project: payments\napiUrl: https://x.example:8443/api?a=b\n"
                   "setupKey: sk_123\nsecrets:\n  DB: db-url\n  API_KEY: api-key\n",
                   {"payments", "https://x.example:8443/api?a=b", "sk_123",
                    Secrets{{"DB", "db-url"}, {"API_KEY", "api-key"}}}},
        DecodeCase{"ScalarsStayText",
                   "project: 123\napiUrl: 1.50\nsetupKey: 0x1F\n"
                   "secrets: {A: true, B: yes, C: 2024-01-31, D: 1_000, E: .inf}\n",
                   {"123", "1.50", "0x1F",
                    Secrets{{"A", "true"}, {"B", "yes"}, {"C", "2024-01-31"}, {"D", "1_000"},
                            {"E", ".inf"}}}},
        DecodeCase{"QuotedAndBlockScalars",
                   "project: '  it''s  '\napiUrl: \"a\\tb\\u00e9\\x41\"\nsetupKey: |\n  line1\n"
                   "  line2\nsecrets:\n  K: >-\n    folded\n    text\n",
                   {"  it's  ", "a\tb\xC3\xA9"
                                "A",
                    "line1\nline2\n", Secrets{{"K", "folded text"}}}},
        DecodeCase{"NullsLeaveFieldsEmpty",
                   "project: p\napiUrl: ~\nsetupKey: null\nother: Null\n", {"p", "", "", {}}},
        DecodeCase{"QuotedNullIsText", "project: \"null\"\napiUrl: '~'\n", {"null", "~", "", {}}},
        DecodeCase{"SpacesInQuotesPass", "project: '   '\n", {"   ", "", "", {}}},
        DecodeCase{"SecretsNull", "project: p\nsecrets:\n", {"p", "", "", {}}},
        DecodeCase{"SecretsEmptyFlow", "project: p\nsecrets: {}\n", {"p", "", "", {}}},
        DecodeCase{"SecretNullValueStays", "project: p\nsecrets:\n  A:\n  B: ~\n",
                   {"p", "", "", Secrets{{"A", ""}, {"B", ""}}}},
        DecodeCase{"SecretNullKeyDropped", "project: p\nsecrets:\n  ~: x\n  A: a\n",
                   {"p", "", "", Secrets{{"A", "a"}}}},
        DecodeCase{"UnknownKeysIgnored",
                   "project: p\nProject: q\nextra: [1, {a: b}]\nnested: {secrets: 1}\n",
                   {"p", "", "", {}}},
        DecodeCase{"FirstDocumentOnly", "project: first\n---\nproject: second\n",
                   {"first", "", "", {}}},
        DecodeCase{"LaterDocumentNotParsed", "project: first\n---\n[unclosed\n",
                   {"first", "", "", {}}},
        DecodeCase{"Version11Accepted", "%YAML 1.1\n---\nproject: p\n", {"p", "", "", {}}},
        DecodeCase{"TabsInsideValuesAndBeforeComments",
                   "project:\tp\tq\t# comment\nsecrets:\n  A:\ta\n",
                   {"p\tq", "", "", Secrets{{"A", "a"}}}},
        DecodeCase{"ExplicitTags",
                   "project: !!str 123\napiUrl: !!binary aHR0cDovL3g=\nsetupKey: !!float 12\n"
                   "secrets:\n  !!binary QQ==: !!int 0x10\n  B: !custom text\n  C: ! ~\n",
                   {"123", "http://x", "12", Secrets{{"A", "0x10"}, {"B", "text"}, {"C", "~"}}}},
        DecodeCase{"BinaryOverLines", "project: !!binary |\n  cGF5\n  bWVudHM=\n",
                   {"payments", "", "", {}}},
        DecodeCase{"AnchorsAndAliases",
                   "name: &n payments\nproject: *n\nsecrets:\n  A: &k shared\n  B: *k\n",
                   {"payments", "", "", Secrets{{"A", "shared"}, {"B", "shared"}}}},
        DecodeCase{"MergeKeepsExplicitEntries",
                   "base: &b {A: base-a, B: base-b}\nproject: p\n"
                   "secrets:\n  <<: *b\n  A: own-a\n",
                   {"p", "", "", Secrets{{"A", "own-a"}, {"B", "base-b"}}}},
        DecodeCase{"MergeListEarlierWins",
                   "one: &one {A: 1, C: 1}\ntwo: &two {A: 2, B: 2, <<: {D: 2}}\n"
                   "project: p\nsecrets:\n  <<: [*one, *two]\n",
                   {"p", "", "", Secrets{{"A", "1"}, {"B", "2"}, {"C", "1"}, {"D", "2"}}}},
        DecodeCase{"MergeAtRoot",
                   "defaults: &d {project: base, apiUrl: u}\n<<: *d\nproject: own\n",
                   {"own", "u", "", {}}},
        DecodeCase{"QuotedMergeKeyIsPlainKey", "project: p\nsecrets:\n  '<<': x\n",
                   {"p", "", "", Secrets{{"<<", "x"}}}},
        DecodeCase{"Utf8ByteOrderMark", "\xEF\xBB\xBFproject: p\n", {"p", "", "", {}}},
        DecodeCase{"Utf16LittleEndian", Utf16("\xFF\xFE", "project: caf\xE9\n", false),
                   {"caf\xC3\xA9", "", "", {}}},
        DecodeCase{"Utf16BigEndian", Utf16("\xFE\xFF", "project: q\n", true),
                   {"q", "", "", {}}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// One failing case: a test name, the YAML input and the full error message expected.
struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string want;
};

class FailsWith : public ::testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so any change to wording, line numbers or order of errors fails
// here.
TEST_P(FailsWith, Message) {
  const ErrorCase& c = GetParam();
  auto got = DecodeProjectConfig(c.yaml);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, FailsWith,
    ::testing::Values(
        ErrorCase{"ScalarRoot", "just text\n",
                  "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into "
                  "ProjectConfig"},
        ErrorCase{"SequenceRoot", "- project: p\n",
                  "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into ProjectConfig"},
        ErrorCase{"LongScalarCut", "12345678901\n",
                  "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1234567...` into "
                  "ProjectConfig"},
        ErrorCase{"SecretsScalar", "project: p\nsecrets: plain\n",
                  "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `plain` into "
                  "map<string, string>"},
        ErrorCase{"SecretsSequence", "project: p\nsecrets:\n  - A\n",
                  "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into "
                  "map<string, string>"},
        ErrorCase{"TypeErrorsCollected",
                  "project: [a]\napiUrl: {b: c}\nsecrets:\n  A: [x]\n  ? [k]\n  : v\n"
                  "setupKey: !!set {a}\n",
                  "yaml: unmarshal errors:\n"
                  "  line 1: cannot unmarshal !!seq into string\n"
                  "  line 2: cannot unmarshal !!map into string\n"
                  "  line 4: cannot unmarshal !!seq into string\n"
                  "  line 5: cannot unmarshal !!seq into string\n"
                  "  line 7: cannot unmarshal !!set into string"},
        ErrorCase{"RepeatedRootKey", "project: p\nsecrets: {}\nproject: p\n",
                  "yaml: unmarshal errors:\n  line 3: mapping key \"project\" already defined at "
                  "line 1"},
        ErrorCase{"RepeatedSecretPlainAndQuoted",
                  "project: p\nsecrets:\n  API_KEY: a\n  \"API_KEY\": a\n  1: x\n  01: y\n",
                  "yaml: unmarshal errors:\n  line 4: mapping key \"API_KEY\" already defined at "
                  "line 3"},
        ErrorCase{"EveryPairReported",
                  "project: p\nsecrets:\n  A: 1\n  B: [x]\n  A: 2\n  A: 3\n"
                  "  \"\\t\": 1\n  \"\\t\": 2\n",
                  "yaml: unmarshal errors:\n"
                  "  line 5: mapping key \"A\" already defined at line 3\n"
                  "  line 6: mapping key \"A\" already defined at line 3\n"
                  "  line 6: mapping key \"A\" already defined at line 5\n"
                  "  line 8: mapping key \"\\t\" already defined at line 7"},
        ErrorCase{"TabIndentation", "project: p\nsecrets:\n\tA: a\n",
                  "yaml: line 3: found character that cannot start any token"},
        ErrorCase{"TabIndentationDeeper", "project: p\nsecrets:\n  A: a\n\tB: b\n",
                  "yaml: line 4: found character that cannot start any token"},
        ErrorCase{"TabIndentationUnderKey", "project: p\n\tapiUrl: x\n",
                  "yaml: line 2: found character that cannot start any token"},
        ErrorCase{"TabIndentationInBlockScalar", "project: p\nsecrets:\n  A: |\n\tx\n",
                  "yaml: line 4: found character that cannot start any token"},
        ErrorCase{"SecondMappingValue", "project: a: b\n",
                  "yaml: mapping values are not allowed in this context"},
        ErrorCase{"DeeperSibling", "project: p\nsecrets:\n  A: a\n    B: b\n",
                  "yaml: line 4: mapping values are not allowed in this context"},
        ErrorCase{"Version12", "%YAML 1.2\n---\nproject: p\n",
                  "yaml: found incompatible YAML document"},
        ErrorCase{"Version20", "\n%YAML 2.0\n---\nproject: p\n",
                  "yaml: line 2: found incompatible YAML document"},
        ErrorCase{"UnknownAnchor", "project: *nowhere\n",
                  "yaml: unknown anchor 'nowhere' referenced"},
        ErrorCase{"AnchorInsideItself", "ignored: &a [1, *a]\nproject: p\n",
                  "yaml: anchor 'a' value contains itself"},
        ErrorCase{"MergeOfScalar", "project: p\nsecrets:\n  <<: text\n",
                  "yaml: map merge requires map or sequence of maps as the value"},
        ErrorCase{"MergeOfListOfScalars", "project: p\nsecrets:\n  <<: [{A: a}, b]\n",
                  "yaml: map merge requires map or sequence of maps as the value"},
        ErrorCase{"BadBase64", "project: !!binary not-base64\n",
                  "yaml: !!binary value contains invalid base64 data"},
        ErrorCase{"TagDoesNotFit", "project: !!int twelve\n",
                  "yaml: cannot decode !!str `twelve` as a !!int"},
        ErrorCase{"TagDoesNotFitFloat", "project: !!bool 1.5\n",
                  "yaml: cannot decode !!float `1.5` as a !!bool"},
        ErrorCase{"InvalidUtf8", "project: \xFF\n", "yaml: invalid leading UTF-8 octet"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Concatenates `n` copies of `s`; used to build large inputs.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The depth limit falls between 9999 and 10001 nested flow sequences, and the message gives the
// line of the value.
TEST(DecodeLimits, NestingDepth) {
  auto at_limit = DecodeProjectConfig("project: p\nx: " + Repeat("[", 9999) + Repeat("]", 9999));
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().message();
  auto deeper = DecodeProjectConfig("project: p\nx: " + Repeat("[", 10001) + Repeat("]", 10001));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message(), "yaml: line 2: exceeded max depth of 10000");
}

// libyaml's work per token grows with the flow nesting depth; deep nesting with much content
// inside must fail early: left to run, libyaml would spend many seconds on this input.
TEST(DecodeLimits, ContentDeepInFlowCollections) {
  // The brackets are never closed; the expected message shows that the content limit stops parsing
  // before the end of the input is reached.
  auto got = DecodeProjectConfig("project: p\nx: " + Repeat("[", 5000) + Repeat("a, ", 100000));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "yaml: line 2: too much content nested too deeply");
  // Deep block nesting costs libyaml nothing extra and is not limited beyond the depth.
  std::string block = "project: p\nx:\n";
  // 299 nested block sequences, each line indented one space deeper, must still decode.
  for (int i = 1; i < 300; ++i) block += std::string(i, ' ') + "- " + Repeat("a", 20) + "\n";
  EXPECT_TRUE(DecodeProjectConfig(block).has_value());
}

// Aliases that would expand to far more than the file holds must fail, not eat memory and time.
TEST(DecodeLimits, AliasBombs) {
  // Each level merges the previous one ten times: 10^9 entries if expanded.
  std::string merges = "l0: &l0 {A: a}\n";
  // Each level has ten keys that each merge the level below, plus a merge list of ten aliases.
  // Following the merges multiplies the mappings walked by ten per level, and every visit is
  // charged against the budget.
  for (int i = 1; i <= 9; ++i) {
    merges += fmt::format("l{0}: &l{0}\n", i);
    for (int k = 0; k < 10; ++k) merges += fmt::format("  k{}: {{<<: *l{}}}\n", k, i - 1);
    merges += "  <<: [" + Repeat("*l" + std::to_string(i - 1) + ", ", 9) + "*l" +
              std::to_string(i - 1) + "]\n";
  }
  merges += "project: p\nsecrets:\n  <<: *l9\n";
  // One large scalar referenced under many keys.
  std::string big = "big: &big " + std::string(1 << 20, 'x') + "\nproject: p\nsecrets:\n";
  for (int i = 0; i < 2000; ++i) big += "  K" + std::to_string(i) + ": *big\n";
  // One large key repeated by alias: each repetition would be quoted in a message.
  std::string keys = "project: p\nsecrets:\n  ? &k " + std::string(1 << 20, 'k') + "\n  : v\n";
  for (int i = 0; i < 100; ++i) keys += "  *k : v\n";

  // All three inputs must stop with the same budget error, not with type errors or success.
  for (const std::string* yaml : {&merges, &big, &keys}) {
    auto got = DecodeProjectConfig(*yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "yaml: document contains excessive aliasing");
  }
}

// Only the first 100 pairs are formatted; the rest are added to a count without building messages.
TEST(DecodeLimits, ManyRepeatedKeysAreCounted) {
  std::string yaml = "project: p\nsecrets:\n";
  for (int i = 0; i < 5000; ++i) yaml += "  A: a\n";
  auto got = DecodeProjectConfig(yaml);
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().message();
  EXPECT_TRUE(text.starts_with(
      "yaml: unmarshal errors:\n  line 4: mapping key \"A\" already defined at line 3\n"));
  // 5000 * 4999 / 2 pairs, of which the first 100 are written out.
  EXPECT_TRUE(text.ends_with("\n  and 12497400 more")) << text.substr(text.size() - 100);
}

// Each test gets a fresh temporary directory, and Write returns the full path of the file it
// creates.
class LoadProjectConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    tessra::test_support::WriteFile(path, contents);
    return path;
  }

  tessra::test_support::TempDir temp_;
  // Declared after temp_, so temp_ is built before its path is read; swapping the two members
  // would read an unbuilt object.
  const std::string dir_ = temp_.path();
};

TEST_F(LoadProjectConfigTest, Loads) {
  const std::string path = Write("tessra.yaml", "project: p\nsecrets:\n  A: a\n");
  auto got = LoadProjectConfig(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The aggregate is positional: Project, APIURL, SetupKey, then Secrets.
  EXPECT_EQ(*got, (ProjectConfig{"p", "", "", Secrets{{"A", "a"}}}));
}

// An empty file and a null project both pass decoding and fail the name check. A repeated key
// fails while parsing, and a missing file or a directory fails while reading, each with its own
// prefix.
TEST_F(LoadProjectConfigTest, Failures) {
  const std::string empty = Write("empty.yaml", "");
  const std::string null_project = Write("null.yaml", "project:\nsecrets: {A: a}\n");
  const std::string bad = Write("bad.yaml", "project: p\nproject: q\n");
  const std::string missing = dir_ + "/missing.yaml";
  struct Case {
    std::string path, want;
  } cases[] = {
      {empty, empty + ": project name is required"},
      {null_project, null_project + ": project name is required"},
      {bad, "parsing " + bad +
                ": yaml: unmarshal errors:\n  line 2: mapping key \"project\" already defined "
                "at line 1"},
      {missing, "reading " + missing + ": open " + missing + ": No such file or directory"},
      {dir_, "reading " + dir_ + ": read " + dir_ + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto got = LoadProjectConfig(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The wrapped cause stays available to callers.
  auto wrapped = LoadProjectConfig(bad);
  // The loader's message wraps the decoder error, and the original remains available as the cause.
  ASSERT_NE(wrapped.error().cause(), nullptr);
  EXPECT_TRUE(wrapped.error().cause()->message().starts_with("yaml: unmarshal errors:"));
}

}  // namespace
}  // namespace tessra::projectfile
