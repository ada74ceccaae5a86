/*
 * Pins the exact text of the operator's tables and sentences, byte for byte, so any change of
 * wording, spacing or escaping must be made here too. Records are built by position, so their
 * field order can be read off the expected rows. In the tables, an empty timestamp prints as
 * never, a missing enrolling key as unknown, and an empty device list as none.
 */
#include "server/cmd/operator_output.h"

#include <gtest/gtest.h>

namespace tessra::server::cmd {
namespace {

TEST(OperatorOutput, DevicesShowTheKeyThatEnrolledEachAndEscapeWhatTheServerSent) {
  // Fields in order are id, name, role, created, last used and setup key. The first name holds a
  // control byte and the second id a newline, and both must come out escaped.
  const wire::DeviceList list{{
      {"dev_aaaaaaaaaaaaaaaa", "x\x1b[2Jy", "admin", "2026-01-02T03:04:05Z", "", "kkkkkkkkkkkkkkkk"},
      {"dev_b\n", "", "readonly", "2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z", ""},
  }};
  // NAME is 13 wide because the quoted, escaped first name is 11 characters, plus two spaces. The
  // escaped id dev_b\n takes 7 of ID's 20.
  EXPECT_EQ(DevicesTable(list),
            "ID                    ROLE      NAME         CREATED               LAST USED"
            "             SETUP KEY\n"
            "dev_aaaaaaaaaaaaaaaa  admin     \"x\\x1b[2Jy\"  2026-01-02T03:04:05Z  never"
            "                 kkkkkkkkkkkkkkkk\n"
            "dev_b\\n               readonly  \"\"           2026-01-03T00:00:00Z  "
            "2026-01-04T00:00:00Z  unknown\n");
}

TEST(OperatorOutput, SetupKeysShowTheDevicesEachEnrolledLast) {
  const wire::SetupKeyList list{{
      {"k1", "writeonly", "2026-01-02T03:04:05Z", "2026-01-05T00:00:00Z", {"dev_1", "dev_2"}},
      {"k2", "admin", "2026-01-03T00:00:00Z", "", {}},
  }};
  EXPECT_EQ(SetupKeysTable(list),
            "ID  ROLE       CREATED               LAST USED             DEVICES\n"
            "k1  writeonly  2026-01-02T03:04:05Z  2026-01-05T00:00:00Z  dev_1, dev_2\n"
            "k2  admin      2026-01-03T00:00:00Z  never                 none\n");
  // With no rows the header alone sets every width, so each column is its title plus two spaces.
  EXPECT_EQ(SetupKeysTable({}), "ID  ROLE  CREATED  LAST USED  DEVICES\n");
}

TEST(OperatorOutput, ProjectsAndStatusAreOneTableEach) {
  // The tab becomes \t inside the quotes, so the name is 6 characters, wider than NAME, and the
  // column is 8.
  EXPECT_EQ(ProjectsTable({{{"a\tb", "2026-01-02T03:04:05Z", 12, 3, 1}}}),
            "NAME    CREATED               SECRETS  DEVICES  SETUP KEYS\n"
            "\"a\\tb\"  2026-01-02T03:04:05Z  12       3        1\n");
  // 266405 seconds is 3 days, 2 hours and 5 seconds. The hours fill the second unit, so the 5
  // seconds are dropped.
  EXPECT_EQ(StatusTable({"0.1.0", "postgresql", false, 3 * 86400 + 7200 + 5, 1, 2, 3, 4}),
            "VERSION  STORAGE     READY  UPTIME  PROJECTS  SECRETS  DEVICES  SETUP KEYS\n"
            "0.1.0    postgresql  no     3d2h    1         2        3        4\n");
}

TEST(OperatorOutput, UptimeShowsItsTwoLargestUnits) {
  // 86400 + 59 gives 1d, not 1d59s: the second unit is always the one just below the largest, and
  // it is left out when it is zero.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0s"},          {45, "45s"},    {60, "1m"},           {723, "12m3s"},
      {3600, "1h"},       {18127, "5h2m"}, {86400 + 59, "1d"}, {3 * 86400 + 4 * 3600, "3d4h"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(FormatUptime(seconds), want) << seconds;
}

TEST(OperatorOutput, ActionsAreOneSentence) {
  // The counts pick the noun's number: 1 secret, but 2 devices and 0 setup keys.
  EXPECT_EQ(DeletedProjectSentence({"app", 1, 2, 0}),
            "deleted project \"app\" with 1 secret, 2 devices and 0 setup keys: nothing of it can "
            "be read again\n");
  EXPECT_EQ(RevokedDeviceSentence({"dev_1", "a\"b"}),
            "revoked device dev_1 of project \"a\\\"b\": its tokens fail from its next request\n");
  const std::string key = "revoked setup key k1 of project \"app\"";
  // There are four endings: devices kept, devices asked for but none left, one device, and several
  // listed after their count.
  EXPECT_EQ(RevokedKeySentence({"k1", "app", {}}, false),
            key + ": it enrolls no more devices; those it enrolled stay until revoked with "
                  "revoke-device\n");
  EXPECT_EQ(RevokedKeySentence({"k1", "app", {}}, true),
            key + ": it enrolls no more devices, and none that it enrolled was left\n");
  EXPECT_EQ(RevokedKeySentence({"k1", "app", {"dev_1"}}, true),
            key + " and the device it enrolled (dev_1): its tokens fail from its next request\n");
  EXPECT_EQ(RevokedKeySentence({"k1", "app", {"dev_1", "dev_2"}}, true),
            key + " and the 2 devices it enrolled (dev_1, dev_2): their tokens fail from their "
                  "next request\n");
}

TEST(OperatorOutput, ARevokeKeyArgumentIsAWholeKeyOrAnId) {
  // Only the sk_ prefix routes the whole argument to key and leaves id empty. withDevices is
  // passed through in both cases.
  const wire::RevokeKeyRequest byKey = RevokeKeyRequestFor("sk_0123456789abcdefSECRET", true);
  EXPECT_EQ(byKey.key, "sk_0123456789abcdefSECRET");
  EXPECT_EQ(byKey.id, "");
  EXPECT_TRUE(byKey.withDevices);
  const wire::RevokeKeyRequest byId = RevokeKeyRequestFor("0123456789abcdef", false);
  EXPECT_EQ(byId.id, "0123456789abcdef");
  EXPECT_EQ(byId.key, "");
  EXPECT_FALSE(byId.withDevices);
  // Only the prefix of a key makes one: a bare "sk" is an id the server will not know.
  EXPECT_EQ(RevokeKeyRequestFor("sk", false).id, "sk");
}

}  // namespace
}  // namespace tessra::server::cmd
