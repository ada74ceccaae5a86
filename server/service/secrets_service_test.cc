/*
 * Exercises the service that OpenService builds, on an in-memory storage wrapped in
 * BreakableStorage and a real audit log in a temporary directory. BreakableStorage can fail every
 * call or one named method, and it can run a hook before each call so another request can happen
 * partway through. The fixture builds the options from its own fields, with a fake clock read from
 * now_ and onError messages collected in errors_. It enrolls devices through the same path a
 * client takes: setup key, then enrollment, then refresh. It reads the audit file back as JSON
 * lines and condenses them into trail strings. The tests compare answer statuses, refusal wording,
 * audit lines, project limits, idle-device expiry, root key rotation and ServiceWhenReady's
 * waiting on storage against what each scenario expects.
 */
#include "server/service/secrets_service.h"

#include <functional>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "server/service/credentials.h"
#include "server/service/idle_devices.h"
#include "server/http/status.h"
#include "server/service/root_key_file.h"
#include "server/service/root_key_rotation.h"
#include "server/service/service_when_ready.h"
#include "server/service/timestamp.h"
#include "server/storage/memory/memory_storage.h"
#include "shared/text.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::service {
namespace {

using std::chrono::seconds;
using storage::memory::MemoryStorage;

// Exactly 32 bytes, the default minAdminTokenBytes, so opening accepts it; the opening test shows
// that a 5-byte token is refused with that count in the message.
const std::string kAdminToken(32, 'A');
// Default address of every caller, so failed credentials within one test pile up against it unless
// a step passes another address.
constexpr std::string_view kHere = "192.0.2.10";

// Answers like MemoryStorage, or fails every call while `failing` is set, or the calls of the
// method named `failingMethod`. `beforeCall`, when set, runs with each method's name before it
// is answered, for what another request does meanwhile.
class BreakableStorage final : public storage::Storage {
 public:
  // While set, every forwarded method returns the failure, which stands for storage that cannot be
  // reached at all.
  bool failing = false;
  // Compared with the stringized method name; an empty view matches no method, so resetting it to
  // {} or "" stops the targeted failures. Kind is not forwarded and never fails.
  std::string_view failingMethod;
  // Runs before the failure check, so the hook also sees calls that then fail; a hook that calls
  // the service goes back through this storage and sees its own calls too.
  std::function<void(std::string_view method)> beforeCall;
  // Public so tests can write rows behind the service's back (forged keys, copied devices, moved
  // sealed values) and inspect what actually got stored.
  MemoryStorage inner;

// #Name turns the method name into the string that beforeCall receives and failingMethod is
// matched against, so both are spelled exactly like the Storage method.
#define TESSRA_FORWARD(Type, Name, Params, Args) \
  Type Name Params override {                    \
    if (beforeCall) beforeCall(#Name);           \
    if (failing || failingMethod == #Name) {     \
      return Fail("disk on fire");               \
    }                                            \
    return inner.Name Args;                      \
  }
  // Every storage method except Kind goes through this macro, so any of them can be made to fail
  // by name.
  TESSRA_FORWARD(Result<void>, Ping, (), ())
  TESSRA_FORWARD(Result<std::optional<storage::KeyRecord>>, LoadKeys, (), ())
  TESSRA_FORWARD(Result<bool>, InitialiseKeys, (const storage::KeyRecord& k), (k))
  TESSRA_FORWARD(Result<void>, RotateKeys, (const Rewrap& r), (r))
  TESSRA_FORWARD(Result<bool>, CreateProject,
                 (const storage::ProjectRow& p, const storage::SetupKeyRow& k), (p, k))
  TESSRA_FORWARD(Result<std::optional<storage::ProjectRow>>, FindProject, (std::string_view n),
                 (n))
  TESSRA_FORWARD(Result<void>, AddSetupKey, (const storage::SetupKeyRow& k), (k))
  TESSRA_FORWARD(Result<std::optional<storage::SetupKeyRow>>, FindSetupKey, (std::string_view i),
                 (i))
  TESSRA_FORWARD(Result<void>, ReplaceAdminKeys,
                 (std::string_view p, const storage::SetupKeyRow& k), (p, k))
  TESSRA_FORWARD(Result<void>, TouchSetupKey, (std::string_view i, storage::Millis w), (i, w))
  TESSRA_FORWARD(Result<std::vector<storage::SetupKeyRow>>, ListSetupKeys, (std::string_view p),
                 (p))
  TESSRA_FORWARD(Result<std::optional<std::vector<std::string>>>, RemoveSetupKey,
                 (std::string_view i, bool w), (i, w))
  TESSRA_FORWARD(Result<std::vector<storage::ProjectSummary>>, ListProjects, (), ())
  TESSRA_FORWARD(Result<std::optional<storage::ProjectSummary>>, DeleteProject,
                 (std::string_view n), (n))
  TESSRA_FORWARD(Result<storage::StorageCounts>, Count, (), ())
  TESSRA_FORWARD(Result<storage::Admission>, AddDevice,
                 (const storage::DeviceRow& d, std::int64_t m), (d, m))
  TESSRA_FORWARD(Result<std::optional<storage::DeviceRow>>, FindDevice, (std::string_view i), (i))
  TESSRA_FORWARD(Result<std::vector<storage::DeviceRow>>, ListDevices, (std::string_view p), (p))
  TESSRA_FORWARD(Result<bool>, RemoveDevice, (std::string_view i), (i))
  TESSRA_FORWARD(Result<void>, TouchDevice, (std::string_view i, storage::Millis w), (i, w))
  TESSRA_FORWARD(Result<std::vector<storage::DeviceRow>>, RemoveDevicesIdleSince,
                 (storage::Millis c), (c))
  TESSRA_FORWARD(Result<storage::DeviceSecretRead>, ReadSecret,
                 (std::string_view d, std::string_view p, std::string_view n), (d, p, n))
  TESSRA_FORWARD(Result<bool>, PutSecret, (const storage::SecretRow& s, std::int64_t m), (s, m))
  TESSRA_FORWARD(Result<bool>, DeleteSecret, (std::string_view p, std::string_view n), (p, n))
  TESSRA_FORWARD(Result<std::vector<storage::SecretListing>>, ListSecrets, (std::string_view p),
                 (p))
#undef TESSRA_FORWARD
  std::string_view Kind() const override { return "breakable"; }
};

// The status an answer would get.
template <typename T>
int StatusOf(const Answer<T>& answer, int success) {
  // The success status is passed in because operations differ (200 for reads, 204 for writes); a
  // refusal maps through http::HttpStatus, the same function the fixture hands the service as
  // statusOf, so expectations agree with the audit lines.
  return answer ? success : http::HttpStatus(answer.error().kind);
}

class ServiceTest : public ::testing::Test {
 protected:
  // The root key and the audit log must exist before Reopen, because OpenService takes both; the
  // log lives in this test's own directory, so AuditLines sees only this test's lines.
  void SetUp() override {
    rootKey_ = SecretKey::Random().value();
    audit_ = AuditLog::Open(dir_.path() + "/audit.log").value();
    Reopen();
  }

  // Built fresh on each call from the fixture's fields, so a test that lowers maxFailures_,
  // maxDevices_ or maxSecrets_ must call Reopen for the change to take effect. The clock captures
  // this, so moving now_ moves the service's time without reopening.
  ServiceOptions Options() {
    return ServiceOptions{.statusOf = http::HttpStatus,
                          .adminToken = kAdminToken,
                          .maxFailures = maxFailures_,
                          .maxDevicesPerProject = maxDevices_,
                          .maxSecretsPerProject = maxSecrets_,
                          .clock = [this] { return now_; },
                          .onError = [this](const Error& e) { errors_.push_back(e.message()); }};
  }

  // The old service is destroyed before the new one opens, so only one service from this fixture
  // uses storage_ and the audit log at a time. A failed ASSERT returns only from this helper,
  // leaving service_ empty.
  void Reopen() {
    service_.reset();
    // The key is copied because OpenService takes it by value, and rootKey_ must stay available
    // for later reopens and rotations.
    auto opened = OpenService(storage_, rootKey_->Copy().value(), *audit_, Options());
    ASSERT_TRUE(opened) << opened.error().message();
    service_ = std::move(*opened);
  }

  // Caller is built from the two views as given.
  Caller As(std::string_view bearer, std::string_view address = kHere) {
    return Caller{bearer, address};
  }

  // Returns the project's first setup key, which the rotation test shows has the admin role. On
  // failure it records a non-fatal failure and returns an empty string.
  std::string CreateProject(const std::string& name) {
    auto created = service_->CreateProject(As(kAdminToken), {.Name = name});
    EXPECT_TRUE(created) << created.error().message;
    return created ? created->SetupKey : "";
  }

  struct Device {
    std::string id, refreshToken, accessToken;
  };
  // A device enrolled into `project` (which must exist) with a key of `role`.
  Device Enrolled(const std::string& project, const std::string& role) {
    auto key = service_->IssueSetupKey(As(kAdminToken), project, {.Role = role});
    EXPECT_TRUE(key) << key.error().message;
    auto enrolled = service_->Enroll(As(key->SetupKey), {.Project = project, .DeviceName = "d"});
    EXPECT_TRUE(enrolled) << enrolled.error().message;
    EXPECT_EQ(enrolled->Role, role);
    auto token = service_->IssueToken(As(enrolled->RefreshToken));
    EXPECT_TRUE(token) << token.error().message;
    return {enrolled->DeviceID, enrolled->RefreshToken, token->AccessToken};
  }

  // Any line that is not JSON throws out of nlohmann::json::parse and fails the test, so every
  // audit line must be one JSON object.
  std::vector<nlohmann::json> AuditLines() {
    std::vector<nlohmann::json> lines;
    std::string text = test_support::ReadFile(dir_.path() + "/audit.log");
    for (std::string_view line : shared::SplitLines(text)) {
      lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  // Each line from `from` on as "action phase status actor", the status left out of a begin line.
  std::vector<std::string> Trail(std::size_t from = 0) {
    std::vector<std::string> trail;
    auto lines = AuditLines();
    // Passing a size taken earlier as from limits the trail to the lines that later steps added.
    for (std::size_t i = from; i < lines.size(); ++i) {
      const nlohmann::json& line = lines[i];
      std::string status = line.contains("status") ? fmt::format(" {}", line["status"].get<int>())
                                                   : std::string();
      trail.push_back(fmt::format("{} {}{} {}", line["action"].get<std::string>(),
                                  line["phase"].get<std::string>(), status,
                                  line["actor"].get<std::string>()));
    }
    return trail;
  }

  // Members are destroyed in reverse order, so the temporary directory outlives the audit log and
  // storage, and those outlive service_, as OpenService requires.
  test_support::TempDir dir_;
  BreakableStorage storage_;
  std::optional<SecretKey> rootKey_;
  std::unique_ptr<AuditLog> audit_;
  // The fixed starting time of the fake clock; every timestamp the tests expect derives from it
  // and from later advances of now_.
  std::chrono::system_clock::time_point now_{seconds(1'800'000'000)};
  std::vector<std::string> errors_;
  // These defaults equal ServiceOptions' own; tests lower them and then call Reopen.
  int maxFailures_ = 20;
  std::int64_t maxDevices_ = 10000;
  std::int64_t maxSecrets_ = 10000;
  // Declared last so it is destroyed first, before the storage and audit log it refers to.
  std::unique_ptr<Api> service_;
};

TEST_F(ServiceTest, RolesOperationsAndProjects) {
  // The enumerators index the statuses array of each case.
  enum Op { kGet, kPut, kDelete, kList, kRotate, kSetupKey };
  struct Case {
    // The admin token may rotate keys and issue setup keys on any project but opens no secret; a
    // device acts only inside its own project, and only as its role allows.
    std::string who;  // "token" for the admin token, else a device role
    bool ownProject;
    std::array<int, 6> statuses;  // by Op
  };
  const std::vector<Case> cases = {
      {"token", true, {403, 403, 403, 403, 200, 200}},
      {"token", false, {403, 403, 403, 403, 200, 200}},
      {"admin", true, {200, 204, 204, 200, 200, 200}},
      {"admin", false, {403, 403, 403, 403, 403, 403}},
      {"readonly", true, {200, 403, 403, 200, 403, 403}},
      {"readonly", false, {403, 403, 403, 403, 403, 403}},
      {"writeonly", true, {403, 204, 403, 403, 403, 403}},
      {"writeonly", false, {403, 403, 403, 403, 403, 403}},
  };
  // A fresh pair of projects for each case and operation (own0 and other0, then own1 and other1,
  // and so on, 48 pairs in all), so no cell sees a secret deleted or overwritten by an earlier
  // one.
  int round = 0;
  for (const Case& c : cases) {
    for (int op = kGet; op <= kSetupKey; ++op) {
      std::string own = fmt::format("own{}", round);
      std::string other = fmt::format("other{}", round++);
      CreateProject(own);
      CreateProject(other);
      Device writer = Enrolled(own, "admin");
      // Seeds "K" so that a get has a value to return and a delete has something to remove;
      // without it both would answer 404 instead of 200 and 204.
      ASSERT_TRUE(service_->PutSecret(As(writer.accessToken), own, "K", {.Value = "v"}));
      // A device is always enrolled into own, even when the cell acts on other, which is how the
      // table checks access across projects.
      std::string bearer =
          c.who == "token" ? kAdminToken : Enrolled(own, c.who).accessToken;
      // When ownProject is false, the device acts on other, where it was never enrolled.
      std::string project = c.ownProject ? own : other;
      Caller caller = As(bearer);
      int status = 0;
      switch (op) {
        case kGet: {
          auto got = service_->GetSecret(caller, project, "K");
          status = StatusOf(got, 200);
          if (got) {
            EXPECT_EQ(got->Value, "v");
          }
          break;
        }
        case kPut:
          status = StatusOf(service_->PutSecret(caller, project, "K", {.Value = "w"}), 204);
          break;
        case kDelete:
          status = StatusOf(service_->DeleteSecret(caller, project, "K"), 204);
          break;
        case kList:
          status = StatusOf(service_->ListSecrets(caller, project), 200);
          break;
        case kRotate:
          status = StatusOf(service_->RotateKey(caller, project), 200);
          break;
        case kSetupKey:
          status = StatusOf(service_->IssueSetupKey(caller, project, {}), 200);
          break;
      }
      // Names the case and the operation index, so a failing cell of the table can be found.
      EXPECT_EQ(status, c.statuses[op])
          << c.who << (c.ownProject ? " own" : " other") << " operation " << op;
    }
  }
}

TEST_F(ServiceTest, SecretsRoundTripAndListInByteOrder) {
  CreateProject("p");
  Device admin = Enrolled("p", "admin");
  Caller caller = As(admin.accessToken);
  // Includes a slash, a two-byte UTF-8 sequence, an embedded NUL (kept because the length 3 is
  // passed) and an uppercase letter, so both the listing order and the handling of names are
  // tested.
  const std::vector<std::string> names = {"b", "a/b", "\xc3\xa9", std::string("z\0z", 3), "A"};
  for (const std::string& name : names) {
    ASSERT_TRUE(service_->PutSecret(caller, "p", name, {.Value = "value of " + name}));
  }
  // An empty value is stored and read back as empty, not treated as deletion or absence.
  ASSERT_TRUE(service_->PutSecret(caller, "p", "b", {.Value = ""}));
  EXPECT_EQ(service_->GetSecret(caller, "p", "b")->Value, "");
  EXPECT_EQ(service_->GetSecret(caller, "p", "a/b")->Value, "value of a/b");
  auto list = service_->ListSecrets(caller, "p").value();
  std::vector<std::string> listed;
  for (const auto& meta : list) listed.push_back(meta.Key);
  // Plain byte order: "A" (0x41) before "a/b" (0x61), "a/b" before "b", and "z\0z" (0x7a) before
  // the UTF-8 name, whose first byte is 0xc3.
  EXPECT_EQ(listed, (std::vector<std::string>{"A", "a/b", "b", std::string("z\0z", 3),
                                              "\xc3\xa9"}));
  // UpdatedAt comes from the fake clock at the time of the put, formatted to whole seconds.
  EXPECT_EQ(list[0].UpdatedAt, "2027-01-15T08:00:00Z");

  // A missing name is 404 for a read and for a delete alike.
  EXPECT_EQ(service_->GetSecret(caller, "p", "missing").error().kind, Refusal::Kind::kNotFound);
  EXPECT_EQ(service_->DeleteSecret(caller, "p", "missing").error().kind,
            Refusal::Kind::kNotFound);
  ASSERT_TRUE(service_->DeleteSecret(caller, "p", "b"));
  EXPECT_EQ(service_->GetSecret(caller, "p", "b").error().kind, Refusal::Kind::kNotFound);
}

TEST_F(ServiceTest, BadInputIsRefusedWithPlainWords) {
  CreateProject("p");
  Device device = Enrolled("p", "admin");
  Caller admin = As(device.accessToken);
  // 1024 bytes is the longest name allowed: longest is accepted below and tooLong, one byte over,
  // is refused.
  std::string longest(1024, 'n');
  std::string tooLong(1025, 'n');
  struct Case {
    std::string name;
    Answer<void> answer;
    std::string message;
  };
  // Each request runs as its case is pushed, in this order, against the same project.
  std::vector<Case> cases;
  cases.push_back({"empty key", service_->PutSecret(admin, "p", "", {}),
                   "secret key must not be empty"});
  cases.push_back({"bad UTF-8", service_->PutSecret(admin, "p", "\xff", {}),
                   "secret key is not valid UTF-8"});
  cases.push_back({"long key", service_->PutSecret(admin, "p", tooLong, {}),
                   "secret key is longer than 1024 bytes"});
  // A valid key with an over-long project name is reported for the project, so the project name is
  // checked on its own.
  cases.push_back({"long project", service_->PutSecret(admin, tooLong, "k", {}),
                   "project name is longer than 1024 bytes"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.answer) << c.name;
    EXPECT_EQ(c.answer.error().kind, Refusal::Kind::kBadRequest) << c.name;
    EXPECT_EQ(c.answer.error().message, c.message) << c.name;
  }
  // Exactly 1024 bytes passes the length check.
  EXPECT_TRUE(service_->PutSecret(admin, "p", longest, {.Value = "x"}));

  EXPECT_EQ(service_->CreateProject(As(kAdminToken), {.Name = ""}).error().message,
            "project name must not be empty");
  EXPECT_EQ(service_->CreateProject(As(kAdminToken), {.Name = tooLong}).error().kind,
            Refusal::Kind::kBadRequest);
  EXPECT_EQ(service_->CreateProject(As(kAdminToken), {.Name = "p"}).error().message,
            "project \"p\" already exists");
  EXPECT_EQ(service_->IssueSetupKey(As(kAdminToken), "p", {.Role = "root"}).error().message,
            "unknown role \"root\" (want admin, readonly or writeonly)");
  // With no role given, a setup key gets the writeonly role.
  EXPECT_EQ(service_->IssueSetupKey(As(kAdminToken), "p", {}).value().Role, "writeonly");
  EXPECT_EQ(service_->RotateKey(As(kAdminToken), "nope").error().kind, Refusal::Kind::kNotFound);
  // The input is reported even though "sk_x" is no real key either.
  EXPECT_EQ(service_->Enroll(As("sk_x"), {.Project = ""}).error().message,
            "project must not be empty");
}

TEST_F(ServiceTest, CredentialsFailWithTheEmulatorsWords) {
  std::string setupKey = CreateProject("p");
  CreateProject("q");
  struct Case {
    std::string name;
    Refusal refusal;
    Refusal::Kind kind;
    std::string message;
  };
  // Each request runs while the vector is built; fewer failures are made here than the default
  // maxFailures of 20, so none of them is turned into 429.
  auto refusal = [](auto answer) { return answer.error(); };
  const std::vector<Case> cases = {
      {"no admin token", refusal(service_->CreateProject(As(""), {.Name = "r"})),
       Refusal::Kind::kUnauthorized, "creating a project needs the admin token"},
      {"wrong admin token", refusal(service_->CreateProject(As(kAdminToken + "x"), {.Name = "r"})),
       Refusal::Kind::kUnauthorized, "creating a project needs the admin token"},
      {"no setup key", refusal(service_->Enroll(As(""), {.Project = "p"})),
       Refusal::Kind::kUnauthorized, "missing setup key"},
      {"made-up setup key", refusal(service_->Enroll(As("sk_" + std::string(59, 'a')), {.Project = "p"})),
       Refusal::Kind::kUnauthorized, "unknown or revoked setup key"},
      {"setup key of another project", refusal(service_->Enroll(As(setupKey), {.Project = "q"})),
       Refusal::Kind::kForbidden, "setup key belongs to another project"},
      {"no refresh token", refusal(service_->IssueToken(As(""))), Refusal::Kind::kUnauthorized,
       "missing refresh token"},
      {"made-up refresh token", refusal(service_->Revoke(As("rt_" + std::string(59, 'a')))),
       Refusal::Kind::kUnauthorized, "unknown or revoked refresh token"},
      {"no bearer", refusal(service_->GetSecret(As(""), "p", "k")), Refusal::Kind::kUnauthorized,
       "missing bearer credential"},
      {"made-up access token", refusal(service_->ListSecrets(As("at_whatever"), "p")),
       Refusal::Kind::kUnauthorized, "unknown or expired access token"},
      {"admin token for secrets", refusal(service_->GetSecret(As(kAdminToken), "p", "k")),
       Refusal::Kind::kForbidden,
       "the admin token does not open secrets; use a device's access token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.refusal.kind, c.kind) << c.name;
    EXPECT_EQ(c.refusal.message, c.message) << c.name;
  }
}

// Revoking goes through the refresh token and takes effect on the very next request made with that
// device's existing access token.
TEST_F(ServiceTest, RevokedAndExpiredDevicesFailOnTheirNextRequest) {
  CreateProject("p");
  Device gone = Enrolled("p", "admin");
  Device kept = Enrolled("p", "readonly");
  ASSERT_TRUE(service_->ListSecrets(As(gone.accessToken), "p"));
  ASSERT_TRUE(service_->Revoke(As(gone.refreshToken)));
  EXPECT_EQ(service_->ListSecrets(As(gone.accessToken), "p").error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->GetSecret(As(gone.accessToken), "p", "k").error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_EQ(service_->IssueToken(As(gone.refreshToken)).error().kind,
            Refusal::Kind::kUnauthorized);
  // Revoking twice is 401 the second time, because the refresh token no longer exists.
  EXPECT_EQ(service_->Revoke(As(gone.refreshToken)).error().kind, Refusal::Kind::kUnauthorized);
  // The other device of the same project is unaffected.
  EXPECT_TRUE(service_->ListSecrets(As(kept.accessToken), "p"));

  auto token = service_->IssueToken(As(kept.refreshToken)).value();
  // Fifteen minutes after now_, the default accessTokenLifetime, which Options() leaves unchanged.
  EXPECT_EQ(token.ExpiresAt, "2027-01-15T08:15:00Z");
  // One second before ExpiresAt the token still works; at ExpiresAt exactly it is refused, so a
  // token is valid only while now is earlier than its expiry.
  now_ += std::chrono::minutes(15) - seconds(1);
  EXPECT_TRUE(service_->ListSecrets(As(token.AccessToken), "p"));
  now_ += seconds(1);
  EXPECT_EQ(service_->ListSecrets(As(token.AccessToken), "p").error().kind,
            Refusal::Kind::kUnauthorized);
}

TEST_F(ServiceTest, RotatingTheAdminKeyRevokesOnlyEarlierAdminKeys) {
  std::string first = CreateProject("p");
  std::string readonlyKey = service_->IssueSetupKey(As(kAdminToken), "p", {.Role = "readonly"})
                                ->SetupKey;
  // RotateKey issues a new admin key and revokes earlier admin keys only.
  std::string second = service_->RotateKey(As(kAdminToken), "p")->SetupKey;
  EXPECT_EQ(service_->Enroll(As(first), {.Project = "p"}).error().kind,
            Refusal::Kind::kUnauthorized);
  EXPECT_TRUE(service_->Enroll(As(second), {.Project = "p"}));
  EXPECT_TRUE(service_->Enroll(As(readonlyKey), {.Project = "p"}));
  // A key is not used up by enrolling; the same readonly key enrolls a second device.
  EXPECT_TRUE(service_->Enroll(As(readonlyKey), {.Project = "p"})) << "keys enroll many devices";
}

TEST_F(ServiceTest, RowsWrittenWithoutTheKeysGrantNothing) {
  CreateProject("p");
  Device admin = Enrolled("p", "admin");
  // A setup key row whose hash was not made with the MAC key.
  std::string text = "sk_" + std::string(16, 'B') + std::string(43, 'C');
  // Written straight into the inner storage, so the stored hash is not one the service computed.
  ASSERT_TRUE(storage_.inner.AddSetupKey(
      {.id = std::string(16, 'B'), .project = "p", .role = "admin", .hash = "forged"}));
  EXPECT_EQ(service_->Enroll(As(text), {.Project = "p"}).error().kind,
            Refusal::Kind::kUnauthorized);
  // A device row copied into another project under another id.
  storage::DeviceRow row = storage_.inner.FindDevice(admin.id).value().value();
  row.project = "q";
  row.id = "dev_" + std::string(16, 'D');
  CreateProject("q");
  ASSERT_EQ(storage_.inner.AddDevice(row, 10).value(), storage::Admission::kAdded);
  // substr(19) skips the 3-character prefix and the 16-character id, so this keeps the original
  // token's secret part under the copied row's id; the service still refuses it.
  std::string refresh = "rt_" + std::string(16, 'D') + admin.refreshToken.substr(19);
  EXPECT_EQ(service_->IssueToken(As(refresh)).error().kind, Refusal::Kind::kUnauthorized);

  // A sealed value moved to another name answers 503, never the other secret's value.
  Caller caller = As(admin.accessToken);
  ASSERT_TRUE(service_->PutSecret(caller, "p", "A", {.Value = "secret A"}));
  auto a = storage_.inner.ReadSecret(admin.id, "p", "A").value().secret.value();
  // Copies A's sealed bytes under the name B with a limit of 10, bypassing the service.
  ASSERT_TRUE(storage_.inner.PutSecret({.project = "p", .name = "B", .sealed = a.sealed}, 10).value());
  auto moved = service_->GetSecret(caller, "p", "B");
  ASSERT_FALSE(moved);
  // Opening the moved value fails, so the answer is 503 and the inner text (matched here on "does
  // not open") goes only to onError.
  EXPECT_EQ(moved.error().kind, Refusal::Kind::kUnavailable);
  ASSERT_FALSE(errors_.empty());
  EXPECT_NE(errors_.back().find("does not open"), std::string::npos) << errors_.back();
}

TEST_F(ServiceTest, StorageFailuresAnswer503AndKeepTheInnerText) {
  CreateProject("p");
  Device admin = Enrolled("p", "admin");
  storage_.failing = true;
  // The client sees only "storage unavailable"; the storage's own text reaches onError.
  auto put = service_->PutSecret(As(admin.accessToken), "p", "k", {.Value = "v"});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(put.error().message, "storage unavailable");
  EXPECT_NE(errors_.back().find("disk on fire"), std::string::npos);
  // Ready follows the storage: false while it fails, true again as soon as it answers.
  EXPECT_FALSE(service_->Ready());
  storage_.failing = false;
  EXPECT_TRUE(service_->Ready());
}

TEST_F(ServiceTest, CountsStorageAndAuditFailuresButNotRefusals) {
  CreateProject("p");
  Device admin = Enrolled("p", "admin");
  Caller caller = As(admin.accessToken);
  ASSERT_TRUE(service_->PutSecret(caller, "p", "k", {.Value = "v"}));
  EXPECT_EQ(service_->Counts().storageErrors, 0u);

  struct Case {
    const char* failing;            // the storage method that fails, or none
    std::function<bool()> served;   // the request, and whether it was served
    bool expectServed;
    std::uint64_t counted;          // storage errors it adds
  };
  // TouchDevice failing still issues the token but counts a storage error. The last two cases make
  // no storage fail: a bad token and a missing name are refusals and count nothing.
  const Case cases[] = {
      {"ReadSecret", [&] { return service_->GetSecret(caller, "p", "k").has_value(); }, false, 1},
      {"PutSecret",
       [&] { return service_->PutSecret(caller, "p", "k", {.Value = "w"}).has_value(); }, false,
       1},
      {"ListSecrets", [&] { return service_->ListSecrets(caller, "p").has_value(); }, false, 1},
      // A device's last use is bookkeeping: the token is issued all the same.
      {"TouchDevice", [&] { return service_->IssueToken(As(admin.refreshToken)).has_value(); },
       true, 1},
      // Refusals are the caller's failures, not the server's.
      {"", [&] { return service_->GetSecret(As("at_bad"), "p", "k").has_value(); }, false, 0},
      {"", [&] { return service_->GetSecret(caller, "p", "absent").has_value(); }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // An empty failing name matches no method, so the refusal cases run against working storage.
    storage_.failingMethod = c.failing;
    const std::uint64_t before = service_->Counts().storageErrors;
    EXPECT_EQ(c.served(), c.expectServed);
    // Counted as the difference across one request, so errors from earlier cases do not leak into
    // this one.
    EXPECT_EQ(service_->Counts().storageErrors - before, c.counted);
  }
  storage_.failingMethod = {};
  EXPECT_EQ(service_->Counts().auditErrors, 0u);

  // Lines the audit log cannot take; what they refused is no storage failure.
  auto full = AuditLog::Open("/dev/full").value();
  // A second service on the same storage and key, differing only in its audit log.
  auto unaudited = OpenService(storage_, rootKey_->Copy().value(), *full, Options()).value();
  EXPECT_FALSE(unaudited->GetSecret(caller, "p", "k"));
  EXPECT_FALSE(unaudited->GetSecret(As("at_bad"), "p", "k"));
  // The read's line, the line of its refusal that followed it, and the refused token's line.
  EXPECT_EQ(unaudited->Counts().auditErrors, 3u);
  EXPECT_EQ(unaudited->Counts().storageErrors, 0u);

  // Storage away at start: each request refused meanwhile is counted, then the opened
  // service's own failures.
  storage_.failing = true;
  ServiceWhenReady waiting(storage_, rootKey_->Copy().value(), *audit_, Options());
  EXPECT_FALSE(waiting.GetSecret(caller, "p", "k"));
  EXPECT_FALSE(waiting.ListSecrets(caller, "p"));
  EXPECT_EQ(waiting.Counts().storageErrors, 2u);
  storage_.failing = false;
  // A new attempt to open waits a second after the last one, so the clock must move before Ready
  // can succeed.
  now_ += seconds(1);
  ASSERT_TRUE(waiting.Ready());
  storage_.failingMethod = "ReadSecret";
  EXPECT_FALSE(waiting.GetSecret(caller, "p", "k"));
  storage_.failingMethod = {};
  EXPECT_EQ(waiting.Counts().storageErrors, 3u);
}

TEST_F(ServiceTest, AuditLinesNameRequestsButNeverTokensOrValues) {
  std::string setupKey = CreateProject("p");
  Device admin = Enrolled("p", "admin");
  // An IPv6 remote, which shows up unchanged in the done line checked below.
  ASSERT_TRUE(service_->PutSecret(As(admin.accessToken, "2001:db8::7"), "p", "DB",
                                  {.Value = "the-value"}));
  ASSERT_FALSE(service_->GetSecret(As("at_bad"), "p", "DB"));
  // Records a refusal made outside the service's operations, with the status the caller supplies;
  // it yields one done line with an empty actor.
  service_->RecordRefusal(As(""), "unknown", 404);

  std::string text = test_support::ReadFile(dir_.path() + "/audit.log");
  for (const std::string& hidden :
       {std::string("the-value"), setupKey, admin.refreshToken, admin.accessToken, kAdminToken}) {
    // No secret value and no credential of any kind appears anywhere in the log's text.
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  // A change has a begin line before it and a done line after; a read or a refusal one done
  // line. The enrolled device is named only once it exists.
  EXPECT_EQ(Trail(), (std::vector<std::string>{
                         "create-project begin admin",
                         "create-project done 201 admin",
                         "setup-key begin admin",
                         "setup-key done 200 admin",
                         "enroll begin ",
                         fmt::format("enroll done 200 {}", admin.id),
                         fmt::format("token done 200 {}", admin.id),
                         fmt::format("put-secret begin {}", admin.id),
                         fmt::format("put-secret done 204 {}", admin.id),
                         "get-secret done 401 ",
                         "unknown done 404 ",
                     }));
  auto lines = AuditLines();
  // Eleven lines, the same ones the trail above lists.
  ASSERT_EQ(lines.size(), 11u);
  const std::string putId = lines[7]["id"];
  // nlohmann::json compares objects by key, so the field order in this literal does not matter;
  // the time carries milliseconds.
  EXPECT_EQ(lines[8], nlohmann::json::parse(fmt::format(
                          R"({{"time":"2027-01-15T08:00:00.000Z","id":"{}","phase":"done",)"
                          R"("action":"put-secret","project":"p","actor":"{}","secret":"DB",)"
                          R"("status":204,"remote":"2001:db8::7"}})",
                          putId, admin.id)));
  // Both lines of one request share an id that no other request has.
  std::set<std::string> ids;
  for (const nlohmann::json& line : lines) ids.insert(line["id"].get<std::string>());
  // 11 lines minus 4 begin/done pairs (create-project, setup-key, enroll, put-secret) leave 7
  // distinct request ids.
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(putId.size(), 16u);
  EXPECT_EQ(lines[0]["id"], lines[1]["id"]);
  EXPECT_EQ(lines[4]["id"], lines[5]["id"]);
}

TEST_F(ServiceTest, AnEnrollmentRefusedByAFullProjectNamesNoDevice) {
  // With a limit of 1, the device that Enrolled adds fills the project.
  maxDevices_ = 1;
  Reopen();
  CreateProject("p");
  Enrolled("p", "admin");
  auto key = service_->IssueSetupKey(As(kAdminToken), "p", {.Role = "readonly"});
  ASSERT_TRUE(key);
  const std::size_t before = AuditLines().size();
  auto refused = service_->Enroll(As(key->SetupKey), {.Project = "p"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::kForbidden);
  // A refused enrollment leaves the actor empty on both its lines, since no device was made.
  EXPECT_EQ(Trail(before), (std::vector<std::string>{"enroll begin ", "enroll done 403 "}));
  EXPECT_EQ(storage_.inner.ListDevices("p")->size(), 1u);
}

// The operator revokes a leaked key with its devices while an enrollment by it is between
// finding the key and adding its device: refused as an unknown key, counted against the
// address, and no device of it is left.
TEST_F(ServiceTest, AnEnrollmentWhoseKeyIsRevokedMeanwhileGetsNoDevice) {
  maxFailures_ = 0;  // the first failed credential locks the address
  Reopen();
  CreateProject("p");
  auto leaked = service_->IssueSetupKey(As(kAdminToken), "p", {.Role = "readonly"});
  ASSERT_TRUE(leaked);
  // SetupKeyIdOf takes the id part from the key's text; revocation names keys by that id.
  const std::string leakedId = SetupKeyIdOf(leaked->SetupKey).value();
  // Fires when the enrollment asks storage to add its device, so the revocation happens after the
  // key was found and before the device lands. The revocation's own storage calls pass through
  // here too but are ignored.
  storage_.beforeCall = [&](std::string_view method) {
    if (method != "AddDevice") return;
    auto revoked =
        service_->RevokeSetupKey(As(kAdminToken), {.id = leakedId, .withDevices = true});
    EXPECT_TRUE(revoked) << revoked.error().message;
  };
  const std::size_t before = AuditLines().size();
  auto refused = service_->Enroll(As(leaked->SetupKey), {.Project = "p"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::kUnauthorized);
  EXPECT_EQ(refused.error().message, "unknown or revoked setup key");
  // The revocation's two lines sit between the enrollment's begin and done lines, which shows the
  // interleaving happened.
  EXPECT_EQ(Trail(before), (std::vector<std::string>{"enroll begin ",
                                                     "revoke-setup-key begin admin",
                                                     "revoke-setup-key done 200 admin",
                                                     "enroll done 401 "}));
  // Whether the device was never added or removed afterwards, none is left.
  EXPECT_TRUE(storage_.inner.ListDevices("p")->empty());
  // The earlier 401 counted as a failed credential, and with maxFailures 0 the address is now
  // locked, so even the genuine-looking key gets 429.
  EXPECT_EQ(service_->Enroll(As(leaked->SetupKey), {.Project = "p"}).error().kind,
            Refusal::Kind::kTooManyRequests)
      << "the refusal counted as a failed credential";
}

TEST_F(ServiceTest, WithoutAnAuditLineNothingIsRevealedOrChanged) {
  CreateProject("p");
  Device admin = Enrolled("p", "admin");
  Caller caller = As(admin.accessToken);
  ASSERT_TRUE(service_->PutSecret(caller, "p", "k", {.Value = "v"}));
  auto full = AuditLog::Open("/dev/full").value();
  // A second service whose audit log refuses every line.
  auto service = OpenService(storage_, rootKey_->Copy().value(), *full, Options()).value();

  EXPECT_EQ(service->GetSecret(caller, "p", "k").error().kind, Refusal::Kind::kUnavailable);
  // Even a missing name answers 503, not 404, so absence is not revealed without an audit line
  // either.
  EXPECT_EQ(service->GetSecret(caller, "p", "none").error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(service->ListSecrets(caller, "p").error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(service->PutSecret(caller, "p", "k", {.Value = "w"}).error().kind,
            Refusal::Kind::kUnavailable);
  EXPECT_EQ(service->DeleteSecret(caller, "p", "k").error().kind, Refusal::Kind::kUnavailable);
  EXPECT_EQ(service->CreateProject(As(kAdminToken), {.Name = "q"}).error().kind,
            Refusal::Kind::kUnavailable);
  EXPECT_EQ(service->IssueToken(As(admin.refreshToken)).error().kind,
            Refusal::Kind::kUnavailable);
  // Refusals reveal nothing and keep their status.
  EXPECT_EQ(service->GetSecret(As("at_bad"), "p", "k").error().kind,
            Refusal::Kind::kUnauthorized);

  // The fixture's service, with a working log, confirms that nothing changed.
  EXPECT_EQ(service_->GetSecret(caller, "p", "k")->Value, "v");
  EXPECT_FALSE(storage_.inner.FindProject("q").value());
}

TEST_F(ServiceTest, AFailedCommitIsWhatTheDoneLineSays) {
  CreateProject("p");
  Device admin = Enrolled("p", "admin");
  std::size_t before = AuditLines().size();
  Caller caller = As(admin.accessToken);
  ASSERT_TRUE(service_->PutSecret(caller, "p", "k", {.Value = "v"}));
  // The device is found and the line written; then the write fails.
  storage_.failingMethod = "RemoveDevice";
  EXPECT_EQ(service_->Revoke(As(admin.refreshToken)).error().kind, Refusal::Kind::kUnavailable);
  storage_.failingMethod = "PutSecret";
  EXPECT_EQ(service_->PutSecret(caller, "p", "k", {.Value = "w"}).error().kind,
            Refusal::Kind::kUnavailable);
  storage_.failingMethod = {};
  // Each failed change still has a begin line and a done line, and the done line carries the 503
  // the client received.
  EXPECT_EQ(Trail(before), (std::vector<std::string>{
                               fmt::format("put-secret begin {}", admin.id),
                               fmt::format("put-secret done 204 {}", admin.id),
                               fmt::format("revoke begin {}", admin.id),
                               fmt::format("revoke done 503 {}", admin.id),
                               fmt::format("put-secret begin {}", admin.id),
                               fmt::format("put-secret done 503 {}", admin.id),
                           }));
  // Neither failed change took effect: the value is still v and the refresh token still works.
  EXPECT_EQ(service_->GetSecret(caller, "p", "k")->Value, "v");
  EXPECT_TRUE(service_->IssueToken(As(admin.refreshToken)));
}

TEST_F(ServiceTest, ALockedAddressStillServesMintedCredentials) {
  maxFailures_ = 5;
  Reopen();
  CreateProject("p");
  Device admin = Enrolled("p", "admin");
  // Five failures within the window are tolerated.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(service_->ListSecrets(As("guess"), "p").error().kind, Refusal::Kind::kUnauthorized);
  }
  // The sixth failure is still answered 401, but it tips the address into the locked state.
  EXPECT_EQ(service_->ListSecrets(As("guess"), "p").error().kind, Refusal::Kind::kUnauthorized)
      << "the sixth failure locks";
  auto locked = service_->ListSecrets(As("guess"), "p");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, Refusal::Kind::kTooManyRequests);
  // The retry hint equals failureWindow, whose default of 60 seconds Options() leaves unchanged.
  EXPECT_EQ(locked.error().retryAfter, seconds(60));

  // Once the address is locked, the real admin token and setup keys are refused with 429 as well;
  // only minted access and refresh tokens pass.
  EXPECT_EQ(service_->CreateProject(As(kAdminToken), {.Name = "q"}).error().kind,
            Refusal::Kind::kTooManyRequests);
  EXPECT_EQ(service_->RotateKey(As(kAdminToken), "p").error().kind,
            Refusal::Kind::kTooManyRequests);
  EXPECT_EQ(service_->Enroll(As("sk_nope"), {.Project = "p"}).error().kind,
            Refusal::Kind::kTooManyRequests);
  EXPECT_TRUE(service_->ListSecrets(As(admin.accessToken), "p"));
  EXPECT_TRUE(service_->IssueToken(As(admin.refreshToken)));
  // The lock is per address; the same token from another address works.
  EXPECT_TRUE(service_->CreateProject(As(kAdminToken, "192.0.2.99"), {.Name = "q"}));

  // After the window has passed the address is free again.
  now_ += seconds(60);
  EXPECT_TRUE(service_->CreateProject(As(kAdminToken), {.Name = "r"}));
}

// ScreenBearer judges a bearer for a route before any storage is asked, using only what can be
// checked from the credential itself.
TEST_F(ServiceTest, ScreeningRefusesOnlyCredentialsThatCannotBeGood) {
  maxFailures_ = 4;
  Reopen();
  const std::string setupKey = CreateProject("p");
  Device admin = Enrolled("p", "admin");
  struct Case {
    std::string bearer;
    std::string_view route;
    bool passes;
  };
  const Case cases[] = {
      {setupKey, "enroll", true},
      // Only its form can be told without storage; Enroll checks the rest.
      {"sk_" + std::string(59, 'A'), "enroll", true},
      {"", "enroll", false},
      {"not-a-setup-key", "enroll", false},
      {admin.accessToken, "put-secret", true},
      {kAdminToken, "create-project", true},
      {"", "put-secret", false},
      {"at_forged", "put-secret", false},
      {admin.refreshToken, "put-secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.route, c.bearer));
    auto screened = service_->ScreenBearer(As(c.bearer, "192.0.2.50"), c.route);
    EXPECT_EQ(screened.has_value(), c.passes);
    if (!screened) {
      EXPECT_EQ(screened.error().kind, Refusal::Kind::kUnauthorized);
    }
  }
  // The five refusals counted against the address: it is locked now, for everything but minted
  // credentials.
  EXPECT_EQ(service_->ScreenBearer(As(kAdminToken, "192.0.2.50"), "create-project").error().kind,
            Refusal::Kind::kTooManyRequests);
  // A minted access token still passes from the locked address.
  EXPECT_TRUE(service_->ScreenBearer(As(admin.accessToken, "192.0.2.50"), "put-secret"));
  // Sixteen minutes is past the fifteen-minute default lifetime, so screening alone finds the
  // token expired.
  now_ += std::chrono::minutes(16);
  EXPECT_FALSE(service_->ScreenBearer(As(admin.accessToken), "put-secret")) << "expired";
}

TEST_F(ServiceTest, OpeningChecksTheAdminTokenAndTheRootKey) {
  ServiceOptions shortToken = Options();
  shortToken.adminToken = "short";
  auto refused = OpenService(storage_, rootKey_->Copy().value(), *audit_, shortToken);
  ASSERT_FALSE(refused);
  // Names the required length and the length given (5 bytes).
  EXPECT_EQ(refused.error().message(), "the admin token must be at least 32 bytes long, not 5");
  shortToken.minAdminTokenBytes = 1;
  EXPECT_TRUE(OpenService(storage_, rootKey_->Copy().value(), *audit_, shortToken));
  // An empty admin token is refused even with a minimum of 1.
  shortToken.adminToken = "";
  EXPECT_FALSE(OpenService(storage_, rootKey_->Copy().value(), *audit_, shortToken));

  // The key record that SetUp's open wrote, compared afterwards to show that a refused open leaves
  // storage unchanged.
  storage::KeyRecord before = storage_.inner.LoadKeys().value().value();
  SecretKey wrong = SecretKey::Random().value();
  std::string wrongId = RootKeyId(wrong);
  auto wrongKey = OpenService(storage_, std::move(wrong), *audit_, Options());
  ASSERT_FALSE(wrongKey);
  // The refusal names the id of the key the data was sealed under and the id of the key offered.
  EXPECT_NE(wrongKey.error().message().find(RootKeyId(*rootKey_)), std::string::npos);
  EXPECT_NE(wrongKey.error().message().find(wrongId), std::string::npos);
  storage::KeyRecord after = storage_.inner.LoadKeys().value().value();
  EXPECT_EQ(after.keyCheck, before.keyCheck);
  EXPECT_EQ(after.wrappedMacKey, before.wrappedMacKey);
}

TEST_F(ServiceTest, AFullProjectRefusesTheNextDeviceAndTheNextNewSecret) {
  maxDevices_ = 2;
  maxSecrets_ = 2;
  Reopen();
  CreateProject("p");
  CreateProject("q");
  Device admin = Enrolled("p", "admin");
  Device reader = Enrolled("p", "readonly");
  auto key = service_->IssueSetupKey(As(kAdminToken), "p", {.Role = "readonly"});
  ASSERT_TRUE(key);
  // The third enrollment exceeds the limit of 2.
  auto third = service_->Enroll(As(key->SetupKey), {.Project = "p", .DeviceName = "ci"});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, Refusal::Kind::kForbidden);
  EXPECT_EQ(third.error().message,
            "project \"p\" has reached its limit of 2 devices; the server's operator can list "
            "and revoke devices");
  EXPECT_EQ(storage_.inner.ListDevices("p").value().size(), 2u);
  // The limit is per project: q still has room.
  EXPECT_NO_THROW(Enrolled("q", "admin")) << "another project has its own room";

  Caller caller = As(admin.accessToken);
  ASSERT_TRUE(service_->PutSecret(caller, "p", "A", {.Value = "a"}));
  ASSERT_TRUE(service_->PutSecret(caller, "p", "B", {.Value = "b"}));
  // A third new name exceeds the limit of 2 secrets and is not stored, as the 404 below confirms.
  auto extra = service_->PutSecret(caller, "p", "C", {.Value = "c"});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind, Refusal::Kind::kForbidden);
  EXPECT_EQ(extra.error().message,
            "project \"p\" has reached its limit of 2 secrets; delete one before adding another");
  EXPECT_EQ(service_->GetSecret(caller, "p", "C").error().kind, Refusal::Kind::kNotFound);
  // Overwriting an existing name does not count against the limit.
  EXPECT_TRUE(service_->PutSecret(caller, "p", "A", {.Value = "a2"})) << "an update adds nothing";
  EXPECT_EQ(service_->GetSecret(caller, "p", "A")->Value, "a2");

  // Each refusal is the done line of its request, after the begin line written before the
  // storage was asked (which has no status).
  std::vector<std::pair<std::string, int>> refusals;
  for (const nlohmann::json& line : AuditLines()) {
    // Begin lines carry no status, so value("status", 0) gives 0 and skips them; only done lines
    // with 403 are collected.
    if (line.value("status", 0) == 403) refusals.emplace_back(line["action"], line["status"]);
  }
  EXPECT_EQ(refusals, (std::vector<std::pair<std::string, int>>{{"enroll", 403},
                                                                {"put-secret", 403}}));

  // Room again once a device goes.
  ASSERT_TRUE(service_->Revoke(As(reader.refreshToken)));
  EXPECT_TRUE(service_->Enroll(As(key->SetupKey), {.Project = "p", .DeviceName = "ci"}));
}

TEST_F(ServiceTest, ARefreshTokenUnusedPastTheIdleExpiryIsRefusedAndItsDeviceRemoved) {
  CreateProject("p");
  // Options() does not set deviceIdleExpiry, so the service uses this default.
  const auto expiry = ServiceOptions{}.deviceIdleExpiry;
  ASSERT_EQ(expiry, std::chrono::days(90)) << "the default";
  // used's last use is the refresh inside Enrolled; never is only enrolled, so its count starts at
  // enrollment.
  Device used = Enrolled("p", "readonly");  // last used now, by its first refresh
  auto key = service_->IssueSetupKey(As(kAdminToken), "p", {.Role = "readonly"});
  auto never = service_->Enroll(As(key->SetupKey), {.Project = "p", .DeviceName = "never"});
  ASSERT_TRUE(never);

  // At the expiry itself a device still counts, and its use starts the count anew.
  now_ += expiry;
  EXPECT_TRUE(service_->IssueToken(As(used.refreshToken)));
  // One millisecond past the expiry, never is refused with a message of its own and its device row
  // is deleted.
  now_ += std::chrono::milliseconds(1);
  auto refused = service_->IssueToken(As(never->RefreshToken));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::kUnauthorized);
  EXPECT_EQ(refused.error().message,
            "refresh token went unused too long and its device was removed; enroll again");
  EXPECT_FALSE(storage_.inner.FindDevice(never->DeviceID).value());
  // Once the device is gone, the same token gets the ordinary unknown-token refusal.
  EXPECT_EQ(service_->IssueToken(As(never->RefreshToken)).error().message,
            "unknown or revoked refresh token");
  EXPECT_EQ(AuditLines().back()["status"], 401);

  // used was last used one millisecond ago; after this step exactly one expiry has passed since
  // then, so it is accepted again.
  now_ += expiry - std::chrono::milliseconds(1);  // at the expiry since its last use
  EXPECT_TRUE(service_->IssueToken(As(used.refreshToken)));
  // One millisecond past the expiry since the last use, so it is refused and removed.
  now_ += expiry + std::chrono::milliseconds(1);
  EXPECT_FALSE(service_->IssueToken(As(used.refreshToken)));
  EXPECT_FALSE(storage_.inner.FindDevice(used.id).value());
}

TEST_F(ServiceTest, TheSweepRemovesOnlyIdleDevicesWithALineForEach) {
  using std::chrono::days;
  CreateProject("p");
  CreateProject("q");
  Device old = Enrolled("p", "readonly");
  now_ += days(10);
  Device recent = Enrolled("q", "writeonly");
  // old has been idle 95 days and recent 85, against a 90-day cutoff, so exactly one device goes.
  now_ += days(85);  // old: 95 days idle; recent: 85

  const std::size_t before = AuditLines().size();
  // A free function that takes the time and expiry directly, so it runs on the fixture's storage
  // and log without going through the service.
  auto swept = RemoveIdleDevices(storage_, *audit_, now_, days(90));
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 1u);
  EXPECT_FALSE(storage_.inner.FindDevice(old.id).value());
  // This refresh moves recent's last use to day 95.
  EXPECT_TRUE(service_->IssueToken(As(recent.refreshToken)));
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), before + 2);
  // Removed by the rule, not by a request: a done line alone, with an id of its own.
  nlohmann::json line = lines[before];
  // The id is random; only its length is checked before it is erased for the comparison.
  EXPECT_EQ(line["id"].get<std::string>().size(), 16u);
  line.erase("id");
  EXPECT_EQ(line, nlohmann::json::parse(fmt::format(
                      R"({{"time":"{}","phase":"done","action":"expire-device","project":"p",)"
                      R"("actor":"{}","secret":"","status":200,"remote":"local"}})",
                      FormatRfc3339Millis(now_), old.id)));
  // A second sweep at the same moment finds nothing left.
  EXPECT_EQ(*RemoveIdleDevices(storage_, *audit_, now_, days(90)), 0u);

  // A storage that cannot answer removes nothing; a lost line is told, the removal stands.
  now_ += days(91);
  storage_.failingMethod = "RemoveDevicesIdleSince";
  EXPECT_FALSE(RemoveIdleDevices(storage_, *audit_, now_, days(90)));
  // A failed query removes nothing.
  EXPECT_TRUE(storage_.inner.FindDevice(recent.id).value());
  storage_.failingMethod = {};
  auto full = AuditLog::Open("/dev/full").value();
  auto unaudited = RemoveIdleDevices(storage_, *full, now_, days(90));
  ASSERT_FALSE(unaudited);
  // rfind with position 0 checks a prefix: the device was removed, but the failed audit writes are
  // reported in the error.
  EXPECT_EQ(unaudited.error().message().rfind(
                "removed 1 idle devices, but 1 of their audit lines could not be written: ", 0),
            0u)
      << unaudited.error().message();
  EXPECT_FALSE(storage_.inner.FindDevice(recent.id).value());
}

// The sweeper runs once at start, off the caller's thread, and stops at once when it goes away
// although its next round is an hour off.
TEST_F(ServiceTest, TheSweeperRunsAtStartAndStopsPromptly) {
  CreateProject("p");
  // A device written directly with a creation time of 1, far older than any expiry, so the first
  // sweep removes it.
  ASSERT_EQ(storage_.inner
                .AddDevice({.id = "dev_from-1970", .project = "p", .role = "readonly",
                            .created = 1},
                           10)
                .value(),
            storage::Admission::kAdded);
  std::vector<std::string> failures;
  auto started = std::chrono::steady_clock::now();
  {
    // Destroyed at the end of this block, which must stop its thread.
    IdleDeviceSweeper sweeper(storage_, *audit_, std::chrono::days(90),
                              [&](const Error& e) { failures.push_back(e.message()); });
    // Polls until the row disappears or ten seconds pass, so a sweeper that never runs fails the
    // test instead of hanging it.
    while (storage_.inner.FindDevice("dev_from-1970").value() &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The block, including the sweeper's destruction, finished within the ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(storage_.inner.FindDevice("dev_from-1970").value());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(AuditLines().back()["action"], "expire-device");
}

TEST_F(ServiceTest, RootKeyRotationThenReopen) {
  CreateProject("p");
  CreateProject("q");
  Device admin = Enrolled("p", "admin");
  ASSERT_TRUE(service_->PutSecret(As(admin.accessToken), "p", "k", {.Value = "v"}));
  SecretKey next = SecretKey::Random().value();

  SecretKey stranger = SecretKey::Random().value();
  // Refused when the given current key is not the one the data is under, and when the new key
  // equals the current one.
  EXPECT_FALSE(RotateRootKey(storage_, stranger, next)) << "not the key of the data";
  EXPECT_FALSE(RotateRootKey(storage_, *rootKey_, *rootKey_));
  storage::ProjectRow unchanged = storage_.inner.FindProject("p").value().value();
  // After both refusals the project row still names the original root key.
  EXPECT_EQ(unchanged.rootKeyId, RootKeyId(*rootKey_));

  auto oldId = RotateRootKey(storage_, *rootKey_, next);
  ASSERT_TRUE(oldId) << oldId.error().message();
  // RotateRootKey returns the id of the key it replaced.
  EXPECT_EQ(*oldId, RootKeyId(*rootKey_));
  // After rotation, the old key can no longer open the storage.
  EXPECT_FALSE(OpenService(storage_, rootKey_->Copy().value(), *audit_, Options()));

  rootKey_ = std::move(next);
  Reopen();
  // The credentials' MAC key survived the rotation: tokens minted before still count.
  EXPECT_EQ(service_->GetSecret(As(admin.accessToken), "p", "k")->Value, "v");
  Device later = Enrolled("q", "admin");
  EXPECT_TRUE(service_->PutSecret(As(later.accessToken), "q", "k", {.Value = "w"}));
}

TEST_F(ServiceTest, StorageAwayAtStartIsServedOnceItAnswers) {
  storage_.failing = true;
  // Constructed while storage fails, so it cannot open yet.
  ServiceWhenReady waiting(storage_, rootKey_->Copy().value(), *audit_, Options());
  EXPECT_FALSE(waiting.Ready());
  auto refused = waiting.CreateProject(As(kAdminToken), {.Name = "p"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(http::HttpStatus(refused.error().kind), 503);
  EXPECT_EQ(AuditLines().back()["status"], 503);
  // Repeated failures of the same kind are reported to onError only once.
  EXPECT_EQ(errors_.size(), 1u) << "one report of the same failure, however often it recurs";

  // Up again: opened on the next attempt, which waits a second after the last one.
  storage_.failing = false;
  // Storage works again, but the second since the last attempt has not passed, so this request is
  // still refused.
  EXPECT_FALSE(waiting.CreateProject(As(kAdminToken), {.Name = "p"}));
  now_ += seconds(1);
  EXPECT_TRUE(waiting.Ready());
  auto created = waiting.CreateProject(As(kAdminToken), {.Name = "p"});
  ASSERT_TRUE(created) << created.error().message;

  // The key record it made is the one a later start checks.
  Reopen();
  auto again = service_->CreateProject(As(kAdminToken), {.Name = "p"});
  ASSERT_FALSE(again);
  EXPECT_EQ(http::HttpStatus(again.error().kind), 409);
}

TEST_F(ServiceTest, StorageUnderAnotherRootKeyIsNeverServed) {
  storage_.failing = true;
  // A key other than rootKey_, while storage holds the record SetUp wrote under rootKey_.
  ServiceWhenReady waiting(storage_, SecretKey::Random().value(), *audit_, Options());
  storage_.failing = false;
  // Each attempt is a second apart, so each one is allowed to retry opening, and each fails.
  for (int attempt = 0; attempt < 3; ++attempt, now_ += seconds(1)) {
    EXPECT_FALSE(waiting.Ready());
    EXPECT_FALSE(waiting.ListSecrets(As(kAdminToken), "p"));
  }
  // Three failed attempts give a single report, which mentions the root key.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("root key"), std::string::npos) << errors_[0];
}

TEST_F(ServiceTest, ReadsInOneBatchAreEachAnsweredAndAuditedAsAlone) {
  CreateProject("p");
  CreateProject("q");
  Device writer = Enrolled("p", "admin");
  ASSERT_TRUE(service_->PutSecret(As(writer.accessToken), "p", "k", {.Value = "v"}));
  Device reader = Enrolled("p", "readonly");
  Device stranger = Enrolled("q", "readonly");
  Device blind = Enrolled("p", "writeonly");
  const std::string tooLong(2000, 'x');
  // Statuses alone: 0 and 7 succeed; 1 is the admin token (403); 2 is malformed (401); 3 is absent
  // (404); 4 is another project (403); 5 is writeonly (403); 6 is too long (400).
  const SecretRead reads[] = {
      {As(reader.accessToken), "p", "k"},    {As(kAdminToken), "p", "k"},
      {As("not-a-token"), "p", "k"},         {As(reader.accessToken), "p", "absent"},
      {As(stranger.accessToken), "p", "k"},  {As(blind.accessToken), "p", "k"},
      {As(reader.accessToken), "p", tooLong}, {As(writer.accessToken), "p", "k"},
  };
  const size_t linesBefore = AuditLines().size();
  auto batch = service_->GetSecrets(reads);
  ASSERT_EQ(batch.size(), std::size(reads));
  // One done line per read and no begin lines, exactly as eight separate reads would write.
  EXPECT_EQ(AuditLines().size(), linesBefore + std::size(reads));
  for (size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(i);
    // The same read made alone must give the same status and value as its place in the batch.
    auto alone = service_->GetSecret(reads[i].caller, reads[i].project, reads[i].key);
    EXPECT_EQ(StatusOf(batch[i], 200), StatusOf(alone, 200));
    if (alone) {
      EXPECT_EQ(batch[i]->Value, alone->Value);
    }
  }
  EXPECT_EQ(batch[0]->Value, "v");
  EXPECT_EQ(batch[7]->Value, "v");

  // A storage failure answers every read that reached it with 503, and no other.
  storage_.failingMethod = "ReadSecret";
  auto failed = service_->GetSecrets(reads);
  EXPECT_EQ(StatusOf(failed[0], 200), 503);
  EXPECT_EQ(StatusOf(failed[2], 200), 401);
}

}  // namespace
}  // namespace tessra::server::service
