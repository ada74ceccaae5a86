#include "shared/json_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessra::shared {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseJson, AcceptsOneValueWithBlanksAround) {
  auto parsed = ParseJson(" \t\r\n{\"a\": [1, \"x\"]} \n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)["a"][1], "x");
}

TEST(ParseJson, RejectsWhatIsNotExactlyOneValue) {
  for (std::string_view text : {"", "  ", "{} {}", "{}x", "[1,]", "{'a':1}", "nul", "\"a\\qb\"",
                                "\"a\\u12\"", "\"\\", "\"tab\there\"", "/* c */ {}",
                                "\xEF\xBB\xBF{}"}) {
    auto parsed = ParseJson(text);
    EXPECT_FALSE(parsed) << "accepted: " << text;
    if (!parsed) {
      EXPECT_THAT(parsed.error().message(), ::testing::Not(HasSubstr("[json.")));
    }
  }
}

// The parser's own messages quote the text they last read; ours name the offset instead.
TEST(ParseJson, NamesTheOffsetAndTheFault) {
  struct Case {
    std::string_view text, want;
  } const cases[] = {
      {"", "invalid JSON at byte offset 0: unexpected end of input"},
      {"[1,", "invalid JSON at byte offset 3: unexpected end of input"},
      {"{\"refresh_token\":\"rt_", "invalid JSON at byte offset 21: unterminated string"},
      {"{\"a\":1} {}", "invalid JSON at byte offset 8: data after the JSON value"},
      {"{}xyz", "invalid JSON at byte offset 2: data after the JSON value"},
      // A NUL is a byte like any other, never the end of the text.
      {std::string_view("{}\0", 3), "invalid JSON at byte offset 2: data after the JSON value"},
      {std::string_view("\"a\0\"", 4),
       "invalid JSON at byte offset 2: unescaped control character in string"},
      {std::string_view("\0", 1), "invalid JSON at byte offset 0: invalid literal"},
      {"[1,]", "invalid JSON at byte offset 3: unexpected token"},
      {"{'a':1}", "invalid JSON at byte offset 1: invalid literal"},
      {"-x", "invalid JSON at byte offset 1: invalid number"},
      {"[1e999]", "invalid JSON at byte offset 5: number out of range"},
      {"\"a\\qb\"", "invalid JSON at byte offset 3: invalid escape in string"},
      {"\"tab\there\"", "invalid JSON at byte offset 4: unescaped control character in string"},
      // Offsets count the bytes as received, before invalid ones became U+FFFD.
      {"[\"\xFF\xFE\", x]", "invalid JSON at byte offset 7: invalid literal"},
      {"\"\xFF\\ud800\x01\"", "invalid JSON at byte offset 8: "
                                 "unescaped control character in string"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.want);
  }
}

// A malformed answer can hold a token or a secret: no piece of it reaches the message.
TEST(ParseJson, FailureQuotesNothingOfTheText) {
  for (std::string_view text : {
           "{\"access_token\":\"rt_5kQ9wPz",           // cut mid-token
           "{\"k\":\"s3cr\xFF\xFEt\x01Zq\"}",         // invalid UTF-8, then a control character
           "{\"k\":\"hUnt3r2\"} Bxq rt_5kQ9",         // garbage after a value
           "rt_5kQ9wPz",                              // no JSON at all
           "{\"k\":\"a\\qZ9wPz\"}",                   // bad escape inside a value
           "[1e999999, \"rt_5kQ9\"]",                 // number overflow
       }) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed) << text;
    const std::string& message = parsed.error().message();
    EXPECT_THAT(message, ::testing::StartsWith("invalid JSON at byte offset ")) << text;
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
      EXPECT_THAT(message, Not(HasSubstr(text.substr(i, 3)))) << text;
    }
  }
}

TEST(ParseJson, RepairsBadUtf8AndLoneSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view json;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xFF" "b\"", "a" + fffd + "b"},
      {"\"\xC3\"", fffd},                                  // truncated sequence
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},            // encoded surrogate, byte by byte
      {"\"\\ud800\"", fffd},                               // lone high surrogate
      {"\"\\udc00x\"", fffd + "x"},                        // lone low surrogate
      {"\"\\ud800\\u0041\"", fffd + "A"},                  // high followed by a non-surrogate
      {"\"\\ud800\\ud83d\\ude00\"", fffd + "\xF0\x9F\x98\x80"},  // lone high, then a pair
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},          // a proper pair is decoded
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJson(c.json);
    ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().message();
    EXPECT_EQ(parsed->get<std::string>(), c.want) << c.json;
  }
}

TEST(ParseJson, ReplacementDoesNotHideAnEscapedQuote) {
  auto parsed = ParseJson("{\"k\":\"\\\"\xFF\\\"\"}");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)["k"], "\"\xEF\xBF\xBD\"");
}

TEST(ParseJson, BoundsNestingDepth) {
  const std::string hostile(1 << 20, '[');
  auto parsed = ParseJson(hostile);
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), HasSubstr("nested deeper than 1000 levels"));

  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(deepest));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ParseJson("\"" + hostile + "\""));
}

struct Pair {
  std::string a, b;
};

Result<Pair> DecodePair(std::string_view json) {
  TRY_ASSIGN(const nlohmann::json parsed, ParseJson(json));
  Pair p{"old-a", "old-b"};
  const StringField fields[] = {{"apiUrl", &p.a}, {"deviceId", &p.b}};
  TRY(DecodeStringFields(parsed, fields));
  return p;
}

TEST(DecodeStringFields, MatchesKeys) {
  struct Case {
    std::string_view json;
    std::string a, b;
  } const cases[] = {
      {R"({"apiUrl":"u","deviceId":"d"})", "u", "d"},
      {R"({"APIURL":"u","deviceid":"d","other":[1,{"x":2}]})", "u", "d"},
      {R"({"apiurl":"folded","apiUrl":"exact"})", "exact", ""},
      {R"({"apiUrl":"first","apiUrl":"second"})", "second", ""},
      {"{\"apiUr\xE2\x84\xAA\":\"x\"}", "", ""},  // the Kelvin sign folds to k only
      {"{\"\xE2\x84\xAA\":\"x\"}", "", ""},
      {R"({"apiUrl":null})", "", ""},
      {R"({})", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    auto p = DecodePair(c.json);
    ASSERT_TRUE(p) << c.json << ": " << p.error().message();
    EXPECT_EQ(p->a, c.a) << c.json;
    EXPECT_EQ(p->b, c.b) << c.json;
  }
}

TEST(DecodeStringFields, FoldsKelvinSignAndLongS) {
  std::string key, s;
  const StringField fields[] = {{"key", &key}, {"s", &s}};
  auto parsed = ParseJson("{\"\xE2\x84\xAA" "ey\":\"k\",\"\xC5\xBF\":\"long\"}");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(DecodeStringFields(*parsed, fields));
  EXPECT_EQ(key, "k");
  EXPECT_EQ(s, "long");
}

TEST(DecodeStringFields, WrongTypesFailWithoutTouchingTargets) {
  for (std::string_view json : {R"({"apiUrl":"u","deviceId":1})", R"({"deviceId":true})",
                                R"({"deviceId":{}})", R"({"DEVICEID":["x"]})", R"([])",
                                R"("text")", R"(3)"}) {
    auto parsed = ParseJson(json);
    ASSERT_TRUE(parsed) << json;
    std::string a = "keep-a", b = "keep-b";
    const StringField fields[] = {{"apiUrl", &a}, {"deviceId", &b}};
    auto decoded = DecodeStringFields(*parsed, fields);
    EXPECT_FALSE(decoded) << json;
    EXPECT_EQ(a, "keep-a") << json;
    EXPECT_EQ(b, "keep-b") << json;
  }
  auto parsed = ParseJson(R"({"deviceId":12})");
  std::string a, b;
  const StringField fields[] = {{"apiUrl", &a}, {"deviceId", &b}};
  EXPECT_EQ(DecodeStringFields(*parsed, fields).error().message(),
            "value of \"deviceId\" is a number, not a string");
}

TEST(EncodeJsonString, WritesTheEscapes) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;", R"("\u003ca href='x'\u003e\u0026amp;")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJsonString(c.in), c.want) << c.in;
}

TEST(EncodeJsonString, RoundTripsThroughTheReader) {
  const std::string text = "<tag> & \"quoted\"\n\t\xE2\x80\xA8 caf\xC3\xA9";
  auto parsed = ParseJson(EncodeJsonString(text));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get<std::string>(), text);
}

}  // namespace
}  // namespace tessra::shared
