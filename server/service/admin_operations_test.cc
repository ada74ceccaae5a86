// The operator's work through the service: what each admin operation answers, changes and
// leaves in the audit trail, on the memory storage.
#include <map>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/status.h"
#include "server/service/audit_log.h"
#include "server/service/credentials.h"
#include "server/service/secrets_service.h"
#include "server/storage/memory/memory_storage.h"
#include "shared/text.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::service {
namespace {

// 32 characters long, so the 32-character wrong token used below differs from it only in content.
const std::string kAdminToken(32, 'A');

// Each test gets its own folder for the audit log, an empty memory storage, a random root key and
// a service with maxFailures 3. Members are destroyed in reverse order of declaration, so service_
// goes before the audit log and the storage it uses.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audit_ = AuditLog::Open(dir_.path() + "/audit.log").value();
    // The service gets a copy of the root key, so the test keeps one to open a second service over
    // the same storage.
    auto opened = OpenService(storage_, rootKey_.Copy().value(), *audit_,
                              ServiceOptions{.version = "9.9.9",
                                             .statusOf = http::HttpStatus,
                                             .adminToken = kAdminToken,
                                             .maxFailures = 3});
    ASSERT_TRUE(opened) << opened.error().message();
    service_ = std::move(*opened);
  }

  Caller As(std::string_view bearer) { return Caller{bearer, "192.0.2.1"}; }
  Caller Admin() { return As(kAdminToken); }

  // The setup key made with a project enrolls devices with role admin, as the listing test checks.
  std::string CreateProject(const std::string& name) {
    return service_->CreateProject(Admin(), {.Name = name}).value().SetupKey;
  }
  std::string MintKey(const std::string& project, const std::string& role) {
    return service_->IssueSetupKey(Admin(), project, {.Role = role}).value().SetupKey;
  }
  struct Device {
    std::string id, refreshToken, accessToken;
  };
  // Enrolling with a setup key gives a device id and a refresh token; exchanging the refresh token
  // for an access token also marks the device as used.
  Device Enroll(const std::string& project, const std::string& key) {
    auto enrolled = service_->Enroll(As(key), {.Project = project, .DeviceName = "laptop"});
    EXPECT_TRUE(enrolled) << enrolled.error().message;
    auto token = service_->IssueToken(As(enrolled->RefreshToken)).value();
    return {enrolled->DeviceID, enrolled->RefreshToken, token.AccessToken};
  }
  // The audit log holds one JSON object per line.
  std::vector<nlohmann::json> AuditLines() {
    std::vector<nlohmann::json> lines;
    const std::string text = test_support::ReadFile(dir_.path() + "/audit.log");
    for (std::string_view line : shared::SplitLines(text)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  test_support::TempDir dir_;
  SecretKey rootKey_ = SecretKey::Random().value();
  storage::memory::MemoryStorage storage_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<Api> service_;
};

// Project a ends with one secret, three devices and two setup keys, the one made with it and
// ciKey; b is made first but is expected second.
TEST_F(AdminTest, ListsProjectsDevicesAndKeysWithWhoEnrolledWhom) {
  CreateProject("b");
  std::string adminKey = CreateProject("a");
  std::string ciKey = MintKey("a", "writeonly");
  Device laptop = Enroll("a", adminKey);
  Device ci1 = Enroll("a", ciKey);
  Device ci2 = Enroll("a", ciKey);
  ASSERT_TRUE(service_->PutSecret(As(laptop.accessToken), "a", "K", {.Value = "v"}));

  auto projects = service_->ListProjects(Admin());
  ASSERT_TRUE(projects) << projects.error().message;
  ASSERT_EQ(projects->projects.size(), 2u);
  EXPECT_EQ(projects->projects[0].name, "a");
  EXPECT_EQ(projects->projects[0].secrets, 1);
  EXPECT_EQ(projects->projects[0].devices, 3);
  EXPECT_EQ(projects->projects[0].setupKeys, 2);
  EXPECT_EQ(projects->projects[1].name, "b");

  // Made in the same millisecond, so listed by id.
  std::map<std::string, wire::DeviceInfo> devices;
  const wire::DeviceList listed = service_->ListDevices(Admin(), "a").value();
  for (const auto& device : listed.devices) devices[device.id] = device;
  ASSERT_EQ(devices.size(), 3u);
  // The CI key's id is taken from a device row; both CI devices must carry it and the laptop
  // another.
  const std::string ciKeyId = devices[ci1.id].setupKey;
  EXPECT_EQ(devices[ci2.id].setupKey, ciKeyId);
  EXPECT_NE(devices[laptop.id].setupKey, ciKeyId);
  EXPECT_EQ(devices[laptop.id].name, "laptop");
  EXPECT_EQ(devices[laptop.id].role, "admin");
  EXPECT_NE(devices[laptop.id].lastUsed, "");  // its refresh token was used

  std::map<std::string, std::set<std::string>> enrolledBy;
  const wire::SetupKeyList keys = service_->ListSetupKeys(Admin(), "a").value();
  for (const auto& key : keys.setupKeys) {
    enrolledBy[key.id] = {key.devices.begin(), key.devices.end()};
  }
  ASSERT_EQ(enrolledBy.size(), 2u);
  // Each key lists the devices it enrolled: the CI key both CI devices, and the project's first
  // key the laptop.
  EXPECT_EQ(enrolledBy[ciKeyId], (std::set<std::string>{ci1.id, ci2.id}));
  EXPECT_EQ(enrolledBy[devices[laptop.id].setupKey], std::set<std::string>{laptop.id});

  auto status = service_->Status(Admin()).value();
  EXPECT_EQ(status.version, "9.9.9");
  EXPECT_EQ(status.storage, "memory");
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.projects, 2);
  EXPECT_EQ(status.devices, 3);
  EXPECT_EQ(status.secrets, 1);

  // An unknown project is a 404 for both listings, not an empty list.
  EXPECT_EQ(service_->ListDevices(Admin(), "none").error().kind, Refusal::Kind::kNotFound);
  EXPECT_EQ(service_->ListSetupKeys(Admin(), "none").error().kind, Refusal::Kind::kNotFound);
}

TEST_F(AdminTest, OnlyTheAdminTokenOpensItAndWrongOnesCount) {
  std::string key = CreateProject("p");
  Device device = Enroll("p", key);
  // A device's own token is a good credential for the wrong door: 403, not counted.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(service_->ListProjects(As(device.accessToken)).error().kind,
              Refusal::Kind::kForbidden);
  }
  // Four counted failures follow: an empty bearer, a wrong token of the right length, a setup key
  // and at_forged; the fourth passes 3.
  EXPECT_EQ(service_->Status(As("")).error().kind, Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->Status(As(std::string(32, 'B'))).error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->DeleteProject(As(key), "p").error().kind, Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->ListDevices(As("at_forged"), "p").error().kind,
            Refusal::Kind::kUnauthorized);
  // More than three failures lock the address, for the admin token too.
  EXPECT_EQ(service_->Status(Admin()).error().kind, Refusal::Kind::kTooManyRequests);
  // Another address is another group, so the admin token works there, and the refused delete left
  // the project in place.
  EXPECT_TRUE(service_->ListProjects(Caller{kAdminToken, "192.0.2.99"}));
  EXPECT_TRUE(storage_.FindProject("p").value());
}

TEST_F(AdminTest, DeletingAProjectLeavesNothingThatOpensAndFreesTheName) {
  std::string adminKey = CreateProject("p");
  std::string spareKey = MintKey("p", "readonly");
  Device device = Enroll("p", adminKey);
  ASSERT_TRUE(service_->PutSecret(As(device.accessToken), "p", "K", {.Value = "old"}));

  // Deleting reports one secret, one device and two setup keys, the first key and the spare.
  auto deleted = service_->DeleteProject(Admin(), "p");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->secrets, 1);
  EXPECT_EQ(deleted->devices, 1);
  EXPECT_EQ(deleted->setupKeys, 2);

  // The old device's tokens and the unused spare key are all refused as credentials, and a second
  // delete finds nothing.
  EXPECT_EQ(service_->GetSecret(As(device.accessToken), "p", "K").error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->IssueToken(As(device.refreshToken)).error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->Enroll(As(spareKey), {.Project = "p"}).error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->DeleteProject(Admin(), "p").error().kind, Refusal::Kind::kNotFound);

  // The name made afresh has nothing of the old project.
  std::string freshKey = CreateProject("p");
  Device fresh = Enroll("p", freshKey);
  // The fresh device is let in but finds no K, so the answer is 404 rather than 401; the new
  // project has only its own setup key.
  EXPECT_EQ(service_->GetSecret(As(fresh.accessToken), "p", "K").error().kind,
            Refusal::Kind::kNotFound);
  EXPECT_EQ(service_->ListSetupKeys(Admin(), "p").value().setupKeys.size(), 1u);
}

TEST_F(AdminTest, RevokesAKeyByIdOrByTheKeyItselfWithoutRepeatingIt) {
  std::string adminKey = CreateProject("p");
  std::string leaked = MintKey("p", "writeonly");
  Device laptop = Enroll("p", adminKey);
  Device ci = Enroll("p", leaked);
  const std::string leakedId = SetupKeyIdOf(leaked).value();

  struct Case {
    const char* what;
    wire::RevokeKeyRequest request;
    Refusal::Kind refused;
  };
  // Each refusal must leave the leaked key out of its message, and none of them may remove the
  // key.
  const Case refusals[] = {
      {"neither", {}, Refusal::Kind::kBadRequest},
      {"both", {.id = leakedId, .key = leaked}, Refusal::Kind::kBadRequest},
      {"unknown id", {.id = "nosuchid"}, Refusal::Kind::kNotFound},
      // The right id with another secret is not the key.
      {"forged key", {.key = "sk_" + leakedId + std::string(43, 'x')}, Refusal::Kind::kNotFound},
      {"not a key", {.key = "hello"}, Refusal::Kind::kNotFound},
  };
  for (const Case& c : refusals) {
    auto refused = service_->RevokeSetupKey(Admin(), c.request);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().kind, c.refused) << c.what;
    EXPECT_EQ(refused.error().message.find(leaked), std::string::npos) << c.what;
  }
  ASSERT_TRUE(storage_.FindSetupKey(leakedId).value());

  // Revoking by the whole key with its devices removes only the CI device: its access token and
  // the key stop working, while the laptop, enrolled by another key, can still get tokens.
  auto revoked = service_->RevokeSetupKey(Admin(), {.key = leaked, .withDevices = true});
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_EQ(revoked->setupKey, leakedId);
  EXPECT_EQ(revoked->devices, std::vector<std::string>{ci.id});
  EXPECT_EQ(service_->GetSecret(As(ci.accessToken), "p", "K").error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->Enroll(As(leaked), {.Project = "p"}).error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_TRUE(service_->IssueToken(As(laptop.refreshToken)));

  // By id, without its devices: they stay.
  std::string other = MintKey("p", "readonly");
  Device reader = Enroll("p", other);
  std::string otherId = service_->ListDevices(Admin(), "p").value().devices.back().setupKey;
  auto byId = service_->RevokeSetupKey(Admin(), {.id = otherId});
  ASSERT_TRUE(byId);
  EXPECT_TRUE(byId->devices.empty());
  EXPECT_TRUE(service_->IssueToken(As(reader.refreshToken)));

  std::string text = test_support::ReadFile(dir_.path() + "/audit.log");
  EXPECT_EQ(text.find(leaked), std::string::npos);
  // The part after "sk_" and the id is the key's secret, and neither it nor the whole key may
  // reach the audit log.
  EXPECT_EQ(text.find(leaked.substr(3 + leakedId.size())), std::string::npos);
}

TEST_F(AdminTest, RevokingADeviceEndsItsTokensAndIsAuditedAsAChange) {
  std::string key = CreateProject("p");
  Device device = Enroll("p", key);
  EXPECT_EQ(service_->RevokeDevice(Admin(), "dev_nosuch").error().kind, Refusal::Kind::kNotFound);
  auto revoked = service_->RevokeDevice(Admin(), device.id);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->project, "p");
  // Read before the GetSecret call below, so the last three lines can only come from the two
  // revocations above.
  auto lines = AuditLines();
  EXPECT_EQ(service_->GetSecret(As(device.accessToken), "p", "K").error().kind,
            Refusal::Kind::kUnauthorized);

  ASSERT_GE(lines.size(), 3u);
  const auto& missing = lines[lines.size() - 3];
  const auto& begin = lines[lines.size() - 2];
  const auto& done = lines.back();
  // An id that matched nothing is not repeated: it might have been a pasted credential.
  EXPECT_EQ(missing["action"], "revoke-device");
  EXPECT_EQ(missing["status"], 404);
  EXPECT_FALSE(missing.contains("target"));
  EXPECT_EQ(begin["phase"], "begin");
  EXPECT_EQ(begin["target"], device.id);
  EXPECT_EQ(begin["project"], "p");
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["status"], 200);
  // Begin and done carry the same id, which ties the two ends of one change together.
  EXPECT_EQ(done["id"], begin["id"]);
  EXPECT_EQ(done["actor"], "admin");
}

TEST_F(AdminTest, WithoutItsAuditLineNothingIsChangedOrListed) {
  std::string key = CreateProject("p");
  std::string spare = MintKey("p", "readonly");
  Device device = Enroll("p", key);
  // Opening /dev/full succeeds, but every write to it fails for lack of space.
  auto full = AuditLog::Open("/dev/full").value();
  auto unaudited = OpenService(storage_, rootKey_.Copy().value(), *full,
                               ServiceOptions{.statusOf = http::HttpStatus,
                                              .adminToken = kAdminToken})
                       .value();
  const std::string spareId = SetupKeyIdOf(spare).value();
  // Every admin operation, whether it lists or changes, answers unavailable when its audit line
  // cannot be written.
  EXPECT_EQ(unaudited->DeleteProject(Admin(), "p").error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(unaudited->RevokeDevice(Admin(), device.id).error().kind,
            Refusal::Kind::kUnavailable);
  EXPECT_EQ(unaudited->RevokeSetupKey(Admin(), {.key = spare, .withDevices = true}).error().kind,
            Refusal::Kind::kUnavailable);
  EXPECT_EQ(unaudited->ListProjects(Admin()).error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(unaudited->ListDevices(Admin(), "p").error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(unaudited->ListSetupKeys(Admin(), "p").error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(unaudited->Status(Admin()).error().kind, Refusal::Kind::kUnavailable);

  // The storage still holds the project, the device and the spare key.
  EXPECT_TRUE(storage_.FindProject("p").value());
  EXPECT_TRUE(storage_.FindDevice(device.id).value());
  EXPECT_TRUE(storage_.FindSetupKey(spareId).value());
}

}  // namespace
}  // namespace tessra::server::service
