/*
 * Pins the exact text EncodeFileConfig writes. It also lists which documents DecodeFileConfig
 * accepts and what it makes of them, and which it rejects with which message.
 */
#include "cli/internal/settings/file_config_json.h"

#include <gtest/gtest.h>

namespace tessra::settings {
namespace {

TEST(EncodeFileConfigTest, ExactText) {
  EXPECT_EQ(EncodeFileConfig({}), "{\n  \"projects\": {}\n}");
  FileConfig config;
  // Inserting "b" before "a" shows that the output follows sorted key order, not insertion order.
  config.Projects["b"] = {.APIURL = "https://b.example", .DeviceID = ""};
  config.Projects["a"] = {.APIURL = "https://a.example/", .DeviceID = "dev-1"};
  config.Projects["A<&>\xe2\x80\xa8\xff"] = {.APIURL = "", .DeviceID = "\"q\"\n"};
  EXPECT_EQ(EncodeFileConfig(config),
            "{\n"
            "  \"projects\": {\n"
            "    \"A\\u003c\\u0026\\u003e\\u2028\\ufffd\": {\n"
            "      \"apiUrl\": \"\",\n"
            "      \"deviceId\": \"\\\"q\\\"\\n\"\n"
            "    },\n"
            "    \"a\": {\n"
            "      \"apiUrl\": \"https://a.example/\",\n"
            "      \"deviceId\": \"dev-1\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"apiUrl\": \"https://b.example\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(DecodeFileConfigTest, AcceptedForms) {
  struct Case {
    std::string text;
    // For example, project p with url u and no device gives "p=u|;".
    std::string want;  // "name=url|device;" per project
  };
  const Case cases[] = {
      {"{}", ""},
      {"null", ""},
      {R"({"projects": null})", ""},
      {R"({"projects": {}})", ""},
      {R"({"projects": {"p": {"apiUrl": "u", "deviceId": "d"}}})", "p=u|d;"},
      // letter case of member names, unknown members, null fields and entries
      {R"({"PROJECTS": {"p": {"APIURL": "u", "DeviceId": null, "x": [1]}}, "other": 1})", "p=u|;"},
      {R"({"projects": {"p": null, "P": {"apiUrl": "v"}}})", "P=v|;p=|;"},
      {R"({"Projects": {"a": {}}, "projects": {"b": {}}})", "b=|;"},  // exact name wins
  };
  for (const Case& c : cases) {
    auto config = DecodeFileConfig(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error().message();
    std::string got;
    for (const auto& [name, s] : config->Projects) got += name + "=" + s.APIURL + "|" + s.DeviceID + ";";
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(DecodeFileConfigTest, RejectedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "expected a JSON object, found array"},
      {R"({"projects": []})", "value of \"projects\" is an array, not an object"},
      {R"({"projects": "x"})", "value of \"projects\" is a string, not an object"},
      {R"({"projects": {"p": 1}})", "project \"p\": expected a JSON object, found number"},
      {R"({"projects": {"p": {"apiUrl": 1}}})",
       "project \"p\": value of \"apiUrl\" is a number, not a string"},
  };
  for (const auto& [text, want] : cases) {
    auto config = DecodeFileConfig(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error().message(), want) << text;
  }
  // Unterminated JSON fails inside the parser, whose message is not pinned. Empty text fails too,
  // unlike the literal null.
  EXPECT_FALSE(DecodeFileConfig("{\"projects\": {}"));  // the parser's own words
  EXPECT_FALSE(DecodeFileConfig(""));
}

}  // namespace
}  // namespace tessra::settings
