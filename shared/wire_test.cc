/*
 * Pins the wire formats: Encode results are compared as exact JSON text, so key order, left-out
 * optional keys and escaping all count, while Decode is fed parsed text to show what it tolerates
 * and what it refuses. DecodeText joins parsing and decoding so each check is one call whose
 * failure carries either step's error. The decode cases cover key case, unknown keys, a null
 * document, a non-string value, and a secret list with null, malformed and misplaced entries.
 */
#include "shared/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/json_codec.h"

namespace tessra::shared {
namespace {

TEST(WireEncode, WritesKeysInFieldOrderAndOmitsEmptyOptionalOnes) {
  EXPECT_EQ(Encode(EnrollRequest{"p", "laptop"}), R"({"project":"p","deviceName":"laptop"})");
  EXPECT_EQ(Encode(EnrollRequest{"p", ""}), R"({"project":"p"})");
  // Project is not optional, so it is written even when empty, unlike DeviceName.
  EXPECT_EQ(Encode(EnrollRequest{"", ""}), R"({"project":""})");
  EXPECT_EQ(Encode(SetSecretRequest{""}), R"({"value":""})");
  EXPECT_EQ(Encode(SetSecretRequest{"a<b&c"}), R"({"value":"a\u003cb\u0026c"})");
  EXPECT_EQ(Encode(CreateProjectRequest{"n"}), R"({"name":"n"})");
  // A record whose only field is optional and empty encodes to an empty object.
  EXPECT_EQ(Encode(IssueKeyRequest{""}), R"({})");
  EXPECT_EQ(Encode(IssueKeyRequest{"readonly"}), R"({"role":"readonly"})");
  EXPECT_EQ(Encode(EnrollResponse{"r", "d", "p", "admin"}),
            R"({"refreshToken":"r","deviceId":"d","project":"p","role":"admin"})");
  // Role is not optional in TokenResponse, so an empty role is still written.
  EXPECT_EQ(Encode(TokenResponse{"a", "t", ""}), R"({"accessToken":"a","expiresAt":"t","role":""})");
  EXPECT_EQ(Encode(SecretEntry{"k", ""}), R"({"key":"k"})");
  EXPECT_EQ(Encode(CreateProjectResponse{"p", "s"}), R"({"project":"p","setupKey":"s"})");
  EXPECT_EQ(Encode(RotateKeyResponse{"s"}), R"({"setupKey":"s"})");
  EXPECT_EQ(Encode(IssueKeyResponse{"p", "s", "r"}), R"({"project":"p","setupKey":"s","role":"r"})");
  EXPECT_EQ(Encode(ErrorResponse{"nope"}), R"({"error":"nope"})");
  EXPECT_EQ(Encode(std::vector<SecretMeta>{}), "[]");
  EXPECT_EQ(Encode(std::vector<SecretMeta>{{"a", "t"}, {"b", ""}}),
            R"([{"key":"a","updatedAt":"t"},{"key":"b"}])");
}

template <typename Record>
Result<Record> DecodeText(std::string_view text) {
  // TRY_ASSIGN and TRY return early with the failure, so a parse error and a decode error both
  // surface as the Result's error.
  TRY_ASSIGN(const nlohmann::json json, ParseJson(text));
  Record record;
  TRY(Decode(json, record));
  return record;
}

TEST(WireDecode, ReadsEveryField) {
  auto enroll = DecodeText<EnrollResponse>(
      R"({"refreshToken":"r","DeviceId":"d","project":"p","role":"admin","extra":{}})");
  ASSERT_TRUE(enroll) << enroll.error().message();
  EXPECT_EQ(enroll->RefreshToken, "r");
  EXPECT_EQ(enroll->DeviceID, "d");
  EXPECT_EQ(enroll->Project, "p");
  EXPECT_EQ(enroll->Role, "admin");

  auto token = DecodeText<TokenResponse>(R"({"accessToken":"a","expiresAt":"2030","role":"x"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->AccessToken, "a");
  EXPECT_EQ(token->ExpiresAt, "2030");

  auto issued = DecodeText<IssueKeyResponse>(R"({"project":"p","setupKey":"s","role":"w"})");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->SetupKey, "s");
  EXPECT_EQ(issued->Role, "w");

  // An all-capitals key still matches "error".
  auto error = DecodeText<ErrorResponse>(R"({"ERROR":"gone"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Error, "gone");

  // A null document decodes to an empty record instead of failing.
  auto empty = DecodeText<SecretEntry>("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Value, "");

  // A number where a string belongs fails the whole record.
  EXPECT_FALSE(DecodeText<SecretEntry>(R"({"key":"k","value":5})"));
}

TEST(WireDecode, ReadsTheSecretList) {
  auto list = DecodeText<std::vector<SecretMeta>>(
      R"([{"key":"b","updatedAt":"t2"},null,{"key":"a"}])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Key, "b");
  EXPECT_EQ((*list)[0].UpdatedAt, "t2");
  EXPECT_EQ((*list)[1].Key, "");
  EXPECT_EQ((*list)[2].Key, "a");

  auto none = DecodeText<std::vector<SecretMeta>>("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // An object, an array of strings, an array holding a non-string key and a bare string all fail.
  for (std::string_view bad : {R"({"key":"a"})", R"(["a"])", R"([{"key":1}])", R"("x")"}) {
    EXPECT_FALSE(DecodeText<std::vector<SecretMeta>>(bad)) << bad;
  }
  // The message carries the failing index and the key, so callers can locate the bad entry.
  EXPECT_EQ(DecodeText<std::vector<SecretMeta>>(R"([{"key":"a"},{"key":[]}])").error().message(),
            "element 1: value of \"key\" is an array, not a string");
}

}  // namespace
}  // namespace tessra::shared
