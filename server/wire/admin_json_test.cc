/*
 * Checks that each record comes back unchanged from its Encode through the matching decoder,
 * including escaped text and nested lists, that the revoke request's optional keys work both when
 * written and when hand-typed, and that missing or mistyped keys and bad JSON are refused with a
 * message naming the fault.
 */
#include "server/wire/admin_json.h"

#include <gtest/gtest.h>

namespace tessra::server::wire {
namespace {

TEST(AdminJson, RecordsComeBackAsWritten) {
  // The quote and newline in the first name exercise escaping, and the second project's empty
  // created must still be written.
  ProjectList projects{{{"a\"b\n", "2026-01-02T03:04:05.006Z", 3, 2, 1}, {"c", "", 0, 0, 0}}};
  auto p = DecodeProjectList(Encode(projects));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->projects.size(), 2u);
  EXPECT_EQ(p->projects[0].name, "a\"b\n");
  EXPECT_EQ(p->projects[0].secrets, 3);
  EXPECT_EQ(p->projects[0].setupKeys, 1);

  SetupKeyList keys{{{"k1", "writeonly", "t", "", {"dev_1", "dev_2"}}}};
  auto k = DecodeSetupKeyList(Encode(keys));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->setupKeys.at(0).devices, (std::vector<std::string>{"dev_1", "dev_2"}));

  DeviceList devices{{{"dev_1", "<laptop>", "admin", "t", "u", "k1"}}};
  auto d = DecodeDeviceList(Encode(devices));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->devices.at(0).name, "<laptop>");
  EXPECT_EQ(d->devices.at(0).setupKey, "k1");

  ServiceStatus status{"1.2.3", "sqlite", true, 5, 1, 2, 3, 4};
  auto s = DecodeServiceStatus(Encode(status));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->ready);
  EXPECT_EQ(s->setupKeys, 4);

  auto r = DecodeRevokedKey(Encode(RevokedKey{"k1", "p", {"dev_9"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->devices, std::vector<std::string>{"dev_9"});
}

TEST(AdminJson, RevokeRequestNamesIdOrKey) {
  // id is left empty, so the writer omits it and the reader keeps it as the empty default.
  auto byKey = DecodeRevokeKeyRequest(Encode(RevokeKeyRequest{.key = "sk_x", .withDevices = true}));
  ASSERT_TRUE(byKey);
  EXPECT_EQ(byKey->key, "sk_x");
  EXPECT_EQ(byKey->id, "");
  EXPECT_TRUE(byKey->withDevices);
  // Hand-written text without withDevices decodes as false.
  auto byId = DecodeRevokeKeyRequest(R"({"id":"k1"})");
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->id, "k1");
  EXPECT_FALSE(byId->withDevices);
  // An optional key that is present must still have its type, so both of these fail.
  EXPECT_FALSE(DecodeRevokeKeyRequest(R"({"id":1})"));
  EXPECT_FALSE(DecodeRevokeKeyRequest(R"({"id":"k","withDevices":"yes"})"));
}

TEST(AdminJson, AnswersMissingOrMistypedFieldsAreRefused) {
  struct Case {
    std::string_view json;
    std::string_view fault;
  };
  // Each fault is a substring of the expected message; the third case is caught inside a nested
  // project and named through its secrets key.
  const Case cases[] = {
      {R"({})", "\"projects\" is missing"},
      {R"({"projects":{}})", "\"projects\""},
      {R"({"projects":[{"name":"a","created":"","secrets":"1","devices":0,"setupKeys":0}]})",
       "\"secrets\""},
      {R"([])", "object"},
      {R"({"projects":[]} x)", "invalid JSON"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeProjectList(c.json);
    ASSERT_FALSE(decoded) << c.json;
    // Only a substring is compared, so the wording added by JsonTypeError or ParseJson may vary.
    EXPECT_NE(decoded.error().message().find(c.fault), std::string::npos)
        << c.json << ": " << decoded.error().message();
  }
}

}  // namespace
}  // namespace tessra::server::wire
