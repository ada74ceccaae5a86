/*
 * Tests the Store directly, with a clock the test controls: the store's clock lambda returns the
 * fixture's now_, so advancing now_ moves time for every expiry check. Helpers create projects and
 * mint keys with the admin token, enroll a device and exchange its refresh token, recording
 * failures with EXPECT and returning empty values so the test can go on. The tests cover the role
 * matrix, credential checks, token expiry, revocation, key rotation, setup key reuse, project
 * creation, and listing order with timestamps.
 */
#include "emulator/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessra::emulator {
namespace {

using namespace std::chrono_literals;
using Kind = Refusal::Kind;

constexpr char kAdminToken[] = "admin-secret";

// Success, or the kind of refusal.
template <typename T>
std::optional<Kind> KindOf(const Outcome<T>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().kind;
}

class StoreTest : public testing::Test {
 protected:
  // The lambda reads now_ on every call, and now_ is declared before store_, so it is already set
  // when the Store is built.
  StoreTest()
      : store_(StoreOptions{
            .adminToken = kAdminToken, .tokenTTL = 15min, .clock = [this] { return now_; }}) {}

  std::string CreateProject(const std::string& name) {
    auto created = store_.CreateProject(kAdminToken, name);
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // on a refusal.
    EXPECT_TRUE(created) << created.error().message;
    // An empty key on failure makes later calls fail with refusals rather than crash.
    return created ? created->setupKey : "";
  }

  std::string MintKey(const std::string& project, std::string_view role) {
    auto issued = store_.IssueSetupKey(kAdminToken, project, role);
    EXPECT_TRUE(issued) << issued.error().message;
    return issued ? issued->setupKey : "";
  }

  Enrollment EnrollWith(const std::string& key, const std::string& project) {
    auto enrolled = store_.Enroll(key, project, "laptop");
    EXPECT_TRUE(enrolled) << enrolled.error().message;
    return enrolled ? *enrolled : Enrollment{};
  }

  // An access token of a fresh device of `project` enrolled with a key of `role`.
  std::string AccessFor(const std::string& project, std::string_view role) {
    // Mint, enroll and exchange in one chain, so each call yields a new device.
    auto grant = store_.IssueToken(EnrollWith(MintKey(project, role), project).refreshToken);
    EXPECT_TRUE(grant) << grant.error().message;
    return grant ? grant->accessToken : "";
  }

  // A fixed, nonzero starting instant keeps every expiry calculation deterministic.
  TimePoint now_ = TimePoint{} + 1'800'000'000s;
  Store store_;
};

TEST_F(StoreTest, RolesDecideWhatADeviceMayDo) {
  CreateProject("p");
  struct Case {
    std::string_view role;
    bool get, list, put, del, mintKey, rotate;
  };
  const Case cases[] = {
      {"admin", true, true, true, true, true, true},
      {"readonly", true, true, false, false, false, false},
      {"writeonly", false, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    std::string token = AccessFor("p", c.role);
    // The secret is written again on each pass with a fresh admin device, so get and delete find
    // it even after an earlier pass deleted it.
    ASSERT_TRUE(store_.PutSecret(AccessFor("p", "admin"), "p", "k", "v"));
    auto expect = [](bool allowed) {
      return allowed ? std::nullopt : std::optional(Kind::kForbidden);
    };
    EXPECT_EQ(KindOf(store_.GetSecret(token, "p", "k")), expect(c.get));
    EXPECT_EQ(KindOf(store_.ListSecrets(token, "p")), expect(c.list));
    EXPECT_EQ(KindOf(store_.PutSecret(token, "p", "k", "v2")), expect(c.put));
    EXPECT_EQ(KindOf(store_.DeleteSecret(token, "p", "k")), expect(c.del));
    // The admin token mints all keys used by AccessFor, so a rotation on the admin pass does not
    // break the later passes.
    EXPECT_EQ(KindOf(store_.IssueSetupKey(token, "p", "readonly")), expect(c.mintKey));
    EXPECT_EQ(KindOf(store_.RotateKey(token, "p")), expect(c.rotate));
  }
}

TEST_F(StoreTest, SecretOperationsCheckTheCredential) {
  CreateProject("p");
  CreateProject("other");
  std::string admin = AccessFor("p", "admin");
  ASSERT_TRUE(store_.PutSecret(admin, "p", "k", "v"));
  // Enrolled but never exchanged: its refresh token must not count as an access token.
  Enrollment device = EnrollWith(MintKey("p", "admin"), "p");
  struct Case {
    std::string name;
    std::string bearer;
    Kind kind;
  };
  const Case cases[] = {
      {"missing", "", Kind::kUnauthorized},
      {"unknown", "at_nonsense", Kind::kUnauthorized},
      {"refresh token instead of access token", device.refreshToken, Kind::kUnauthorized},
      {"setup key instead of access token", MintKey("p", "admin"), Kind::kUnauthorized},
      {"admin token", kAdminToken, Kind::kForbidden},
      {"admin device of another project", AccessFor("other", "admin"), Kind::kForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(store_.GetSecret(c.bearer, "p", "k")), c.kind);
    EXPECT_EQ(KindOf(store_.ListSecrets(c.bearer, "p")), c.kind);
    EXPECT_EQ(KindOf(store_.PutSecret(c.bearer, "p", "k", "x")), c.kind);
    EXPECT_EQ(KindOf(store_.DeleteSecret(c.bearer, "p", "k")), c.kind);
  }
  // None of the refused puts or deletes changed the stored value.
  EXPECT_EQ(*store_.GetSecret(admin, "p", "k"), "v");
}

TEST_F(StoreTest, AccessTokensExpireAfterTheirLifetime) {
  CreateProject("p");
  Enrollment device = EnrollWith(MintKey("p", "readonly"), "p");
  auto grant = store_.IssueToken(device.refreshToken);
  ASSERT_TRUE(grant);
  // Issued at now_ with the 15-minute TTL from the fixture's options.
  EXPECT_EQ(grant->expiresAt, now_ + 15min);
  EXPECT_EQ(grant->role, Role::kReadOnly);

  // One second before expiry the token still works; at exactly 15 minutes it is refused, because
  // the check is clock >= expiresAt.
  now_ += 15min - 1s;
  EXPECT_TRUE(store_.ListSecrets(grant->accessToken, "p"));
  now_ += 1s;
  EXPECT_EQ(KindOf(store_.ListSecrets(grant->accessToken, "p")), Kind::kUnauthorized);

  // The refresh token does not expire: a new access token works again.
  auto fresh = store_.IssueToken(device.refreshToken);
  ASSERT_TRUE(fresh);
  // Every issue mints a new random access token.
  EXPECT_NE(fresh->accessToken, grant->accessToken);
  EXPECT_TRUE(store_.ListSecrets(fresh->accessToken, "p"));
}

TEST_F(StoreTest, RevocationEndsTheDeviceAndOnlyThatDevice) {
  CreateProject("p");
  std::string key = MintKey("p", "readonly");
  Enrollment revoked = EnrollWith(key, "p");
  // The same key enrolls twice and yields two separate devices.
  Enrollment kept = EnrollWith(key, "p");
  auto revokedAccess = store_.IssueToken(revoked.refreshToken);
  auto keptAccess = store_.IssueToken(kept.refreshToken);
  ASSERT_TRUE(revokedAccess && keptAccess);

  ASSERT_TRUE(store_.Revoke(revoked.refreshToken));
  EXPECT_EQ(KindOf(store_.IssueToken(revoked.refreshToken)), Kind::kUnauthorized);
  EXPECT_EQ(KindOf(store_.ListSecrets(revokedAccess->accessToken, "p")), Kind::kUnauthorized);
  // A revoked refresh token is unknown, so revoking it again is refused as well.
  EXPECT_EQ(KindOf(store_.Revoke(revoked.refreshToken)), Kind::kUnauthorized);

  EXPECT_TRUE(store_.ListSecrets(keptAccess->accessToken, "p"));
  EXPECT_TRUE(store_.IssueToken(kept.refreshToken));
  EXPECT_EQ(KindOf(store_.Revoke("")), Kind::kUnauthorized);
  // An access token is not a refresh token, so it cannot end a device.
  EXPECT_EQ(KindOf(store_.Revoke(keptAccess->accessToken)), Kind::kUnauthorized);
}

TEST_F(StoreTest, RotationReplacesOnlyTheAdminKeys) {
  std::string firstAdminKey = CreateProject("p");
  std::string secondAdminKey = MintKey("p", "admin");
  std::string readonlyKey = MintKey("p", "readonly");
  Enrollment earlierAdmin = EnrollWith(firstAdminKey, "p");
  auto earlierGrant = store_.IssueToken(earlierAdmin.refreshToken);
  ASSERT_TRUE(earlierGrant);
  const std::string& earlierAccess = earlierGrant->accessToken;

  // Rotated by an admin device rather than by the admin token.
  auto rotated = store_.RotateKey(earlierAccess, "p");
  ASSERT_TRUE(rotated);
  // Both the key from project creation and the admin key minted later stop working.
  for (const std::string& old : {firstAdminKey, secondAdminKey}) {
    EXPECT_EQ(KindOf(store_.Enroll(old, "p", "")), Kind::kUnauthorized);
  }
  EXPECT_TRUE(store_.Enroll(readonlyKey, "p", ""));
  auto withNewKey = store_.Enroll(*rotated, "p", "");
  ASSERT_TRUE(withNewKey);
  EXPECT_EQ(withNewKey->role, Role::kAdmin);
  // Devices enrolled before keep working.
  EXPECT_TRUE(store_.ListSecrets(earlierAccess, "p"));

  // The admin token may rotate too; an unknown project is 404, and a missing credential is 401.
  EXPECT_TRUE(store_.RotateKey(kAdminToken, "p"));
  EXPECT_EQ(KindOf(store_.RotateKey(kAdminToken, "missing")), Kind::kNotFound);
  EXPECT_EQ(KindOf(store_.RotateKey("", "p")), Kind::kUnauthorized);
}

TEST_F(StoreTest, SetupKeysEnrollRepeatedlyWithTheirRole) {
  CreateProject("p");
  CreateProject("other");
  struct Case {
    std::string_view asked;
    std::optional<Role> role;  // nothing: refused as a bad request
  };
  const Case cases[] = {
      {"", Role::kWriteOnly},  {"writeonly", Role::kWriteOnly}, {"readonly", Role::kReadOnly},
      {"admin", Role::kAdmin}, {"Admin", std::nullopt},         {"owner", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto issued = store_.IssueSetupKey(kAdminToken, "p", c.asked);
    if (!c.role) {
      EXPECT_EQ(KindOf(issued), Kind::kBadRequest);
      continue;
    }
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->role, *c.role);
    EXPECT_EQ(issued->project, "p");
    auto first = store_.Enroll(issued->setupKey, "p", "a");
    // A setup key stays valid after use; the second enrollment gets its own device id and refresh
    // token.
    auto second = store_.Enroll(issued->setupKey, "p", "");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->role, *c.role);
    EXPECT_EQ(first->project, "p");
    EXPECT_NE(first->deviceId, second->deviceId);
    EXPECT_NE(first->refreshToken, second->refreshToken);
    // Each key is bound to its project, whatever its role.
    EXPECT_EQ(KindOf(store_.Enroll(issued->setupKey, "other", "")), Kind::kForbidden);
  }
  EXPECT_EQ(KindOf(store_.Enroll("", "p", "")), Kind::kUnauthorized);
  EXPECT_EQ(KindOf(store_.Enroll("sk_unknown", "p", "")), Kind::kUnauthorized);
  // An empty project is a bad request even with a valid key.
  EXPECT_EQ(KindOf(store_.Enroll(MintKey("p", "admin"), "", "")), Kind::kBadRequest);
  EXPECT_EQ(KindOf(store_.IssueSetupKey(kAdminToken, "missing", "admin")), Kind::kNotFound);
}

TEST_F(StoreTest, ProjectCreationNeedsTheAdminTokenAndAFreshName) {
  struct Case {
    std::string bearer;
    std::string name;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {kAdminToken, "p", std::nullopt},
      {kAdminToken, "p", Kind::kConflict},
      {kAdminToken, "P", std::nullopt},  // names are compared byte for byte
      {kAdminToken, "", Kind::kBadRequest},
      {"", "q", Kind::kUnauthorized},
      {"admin-secreT", "q", Kind::kUnauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bearer + " " + c.name);
    auto created = store_.CreateProject(c.bearer, c.name);
    EXPECT_EQ(KindOf(created), c.kind);
    if (created) {
      EXPECT_EQ(created->project, c.name);
    }
  }
  // An admin device is not the admin token.
  EXPECT_EQ(KindOf(store_.CreateProject(AccessFor("p", "admin"), "q")), Kind::kUnauthorized);
}

TEST_F(StoreTest, SecretsKeepTheirTimeAndListSortedByKeyBytes) {
  CreateProject("p");
  std::string admin = AccessFor("p", "admin");
  TimePoint start = now_;
  // Each put happens one second after the last: b at start, a/b at +1s, B at +2s, .. at +3s, the
  // two-byte key at +4s and a at +5s.
  for (const char* key : {"b", "a/b", "B", "..", "\xC3\xA9", "a"}) {
    ASSERT_TRUE(store_.PutSecret(admin, "p", key, std::string("value of ") + key));
    now_ += 1s;
  }
  // The loop left now_ at start+6s, which becomes b's new time.
  ASSERT_TRUE(store_.PutSecret(admin, "p", "b", ""));  // overwrite: new time, empty value

  auto list = store_.ListSecrets(admin, "p");
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const SecretInfo& info : *list) keys.push_back(info.key);
  // ".." (0x2E) < "B" (0x42) < "a" < "a/b" < "b" < the key starting with 0xC3; "a" comes before
  // "a/b" because it is a prefix of it.
  EXPECT_EQ(keys, (std::vector<std::string>{"..", "B", "a", "a/b", "b", "\xC3\xA9"}));
  // Entry 0 is "..", put at +3s; entry 4 is "b", overwritten at +6s.
  EXPECT_EQ((*list)[0].updatedAt, start + 3s);
  EXPECT_EQ((*list)[4].updatedAt, start + 6s);
  EXPECT_EQ(*store_.GetSecret(admin, "p", "b"), "");
  EXPECT_EQ(*store_.GetSecret(admin, "p", "a/b"), "value of a/b");

  EXPECT_TRUE(store_.DeleteSecret(admin, "p", "a/b"));
  EXPECT_EQ(KindOf(store_.DeleteSecret(admin, "p", "a/b")), Kind::kNotFound);
  EXPECT_EQ(KindOf(store_.GetSecret(admin, "p", "a/b")), Kind::kNotFound);
  EXPECT_EQ(KindOf(store_.PutSecret(admin, "p", "", "v")), Kind::kBadRequest);
  // A lone 0xFF byte is never valid UTF-8, so the key is refused.
  EXPECT_EQ(KindOf(store_.PutSecret(admin, "p", "\xFF", "v")), Kind::kBadRequest);
}

}  // namespace
}  // namespace tessra::emulator
