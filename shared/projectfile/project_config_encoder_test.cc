/*
 * Tests the project-file encoder in two ways: it must produce exact text for ordinary records, and
 * awkward strings must decode back to the same record. The round-trip tests put one string into
 * every field at once, both as a secret's name and as its key. The same text then passes through
 * the encoder as a mapping key and as a value.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shared/projectfile/project_config.h"

namespace tessra::projectfile {
namespace {

const std::map<std::string, std::string> kPlaceholders = {{"DATABASE_URL", "database-url"},
                                                          {"API_KEY", "api-key"}};

TEST(EncodeProjectConfig, DefaultFile) {
  const std::string text =
      EncodeProjectConfig({.Project = "payments-service", .Secrets = kPlaceholders});
  EXPECT_EQ(text,
            "project: payments-service\n"
            "secrets:\n"
            "    API_KEY: api-key\n"
            "    DATABASE_URL: database-url\n");
  // The four lines are 26, 9, 21 and 31 bytes, so 87 in all. The map writes API_KEY before
  // DATABASE_URL.
  EXPECT_EQ(text.size(), 87u);
}

TEST(EncodeProjectConfig, OptionalFieldsInSortedOrder) {
  EXPECT_EQ(EncodeProjectConfig({.Project = "p",
                                 .APIURL = "https://secrets.example.com",
                                 .SetupKey = "sk_w_1",
                                 .Secrets = kPlaceholders}),
            "apiUrl: https://secrets.example.com\n"
            "project: p\n"
            "secrets:\n"
            "    API_KEY: api-key\n"
            "    DATABASE_URL: database-url\n"
            "setupKey: sk_w_1\n");
  // Three things are pinned here: "yes" is written double-quoted, a value holding a line feed
  // becomes a strip-chomped literal block indented four spaces, and empty Secrets still appears as
  // the flow form {}.
  EXPECT_EQ(EncodeProjectConfig({.Project = "yes", .SetupKey = "a\nb"}),
            "project: \"yes\"\n"
            "secrets: {}\n"
            "setupKey: |-\n"
            "    a\n"
            "    b\n");
}

// Line breaks other than the line feed, where libyaml would start a new line: a document
// marker after one, blanks around one.
TEST(EncodeProjectConfig, OtherBreaksReadBack) {
  // Each case puts such a break next to a document marker or blanks. The record must come back
  // byte for byte from every field.
  const std::string cases[] = {
      "\xE2\x80\xA8  = sll ", "\xE2\x80\xA8... = sll ", "\xE2\x80\xA9--- x ",
      "a\xE2\x80\xA8...",     "\xC2\x85... b ",          "a \xE2\x80\xA9 b",
  };
  for (const std::string& v : cases) {
    const ProjectConfig want{.Project = v, .APIURL = v, .SetupKey = v, .Secrets = {{v, v}}};
    const std::string text = EncodeProjectConfig(want);
    auto got = DecodeProjectConfig(text);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(v) << "\n"
                                 << text << "\n"
                                 << got.error().message();
    EXPECT_EQ(*got, want) << testing::PrintToString(v) << "\n" << text;
  }
}

// Builds strings from pieces that stress the quoting rules.
class StringGenerator {
 public:
  // A fixed seed makes every run produce the same strings, so a failure can be reproduced.
  explicit StringGenerator(unsigned seed) : random_(seed) {}

  std::string Next() {
    static const std::vector<std::string> kPieces = {
        "a", "Z", "0", "7", "x", "e", "_", ".", "+", "-", " ", "  ", "\t", "'", "\"", ":",
        ": ", "#", " #", "?", ",", "[", "]", "{", "}", "&", "*", "!", "|", ">", "%", "@", "`",
        "\\", "/", "~", "<<", "\n", "\n\n", "\r", "\r\n", std::string(1, '\0'), "\x01", "\x1B",
        "\x7F", "\xC3\xA9", "\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80",
        "null", "yes", "true", "No", "1", "0x1F", ".5", "1e3", "2024-01-31", "1:30", "---",
        "...", ".inf", "T10:00:00Z"};
    std::string out;
    // Between zero and eight pieces, so the empty string is one possible value.
    const size_t n = std::uniform_int_distribution<size_t>(0, 8)(random_);
    for (size_t i = 0; i < n; ++i) {
      out += kPieces[std::uniform_int_distribution<size_t>(0, kPieces.size() - 1)(random_)];
    }
    // About one string in 51 gets an 80-byte tail, so long values are covered too.
    if (std::uniform_int_distribution<int>(0, 50)(random_) == 0) out += std::string(80, 'y');
    return out;
  }

 private:
  std::mt19937 random_;
};

TEST(EncodeProjectConfig, EveryValueReadsBack) {
  StringGenerator generate(20261214);
  // ASSERT_EQ stops at the first mismatch and prints the value and its encoded text.
  for (int i = 0; i < 30000; ++i) {
    const std::string v = generate.Next();
    const ProjectConfig want{.Project = v, .APIURL = v, .SetupKey = v, .Secrets = {{v, v}}};
    const std::string text = EncodeProjectConfig(want);
    auto got = DecodeProjectConfig(text);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(v) << "\n"
                                 << text << "\n"
                                 << got.error().message();
    ASSERT_EQ(*got, want) << testing::PrintToString(v) << "\n" << text;
  }
}

}  // namespace
}  // namespace tessra::projectfile
