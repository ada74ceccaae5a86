// Who may do what: the admin token and devices of each role, on their own project and on
// another one; a refused operation changes nothing. A revoked device fails on its next request.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

class Roles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ServedFolder>();
    server_ = folder_->Serve();
    for (const char* project : {"own", "other"}) {
      for (const char* role : {"admin", "readonly", "writeonly"}) {
        tokens_[std::string(project) + "/" + role] = server_->EnrollDevice(project, role).access_token;
      }
    }
  }
  static void TearDownTestSuite() {
    server_.reset();
    folder_.reset();
  }

  static inline std::unique_ptr<ServedFolder> folder_;
  static inline std::unique_ptr<RunningServer> server_;
  static inline std::map<std::string, std::string> tokens_;
};

struct Operation {
  const char* name;
  const char* method;
  const char* suffix;  // after /v1/projects/P; "{key}" stands for the row's secret
  const char* body;
  bool changes_secret;
};

constexpr Operation kGet{"get", "GET", "/secrets/{key}", "", false};
constexpr Operation kPut{"put", "PUT", "/secrets/{key}", R"({"value":"changed"})", true};
constexpr Operation kDelete{"delete", "DELETE", "/secrets/{key}", "", true};
constexpr Operation kList{"list", "GET", "/secrets", "", false};
constexpr Operation kMint{"setup-key", "POST", "/setup-key", R"({"role":"readonly"})", false};
constexpr Operation kRotate{"rotate-key", "POST", "/rotate-key", "", false};

TEST_F(Roles, EachCallerOnItsOwnAndAnotherProject) {
  struct Case {
    const char* caller;  // "admin-token" or a device's role in "own"
    Operation op;
    int own, other;  // status on the caller's project and on the other one
  };
  const Case cases[] = {
      {"admin-token", kGet, 403, 403},      {"admin-token", kPut, 403, 403},
      {"admin-token", kDelete, 403, 403},   {"admin-token", kList, 403, 403},
      {"admin-token", kMint, 200, 200},     {"admin-token", kRotate, 200, 200},
      {"admin", kGet, 200, 403},            {"admin", kPut, 204, 403},
      {"admin", kDelete, 204, 403},         {"admin", kList, 200, 403},
      {"admin", kMint, 200, 403},           {"admin", kRotate, 200, 403},
      {"readonly", kGet, 200, 403},         {"readonly", kPut, 403, 403},
      {"readonly", kDelete, 403, 403},      {"readonly", kList, 200, 403},
      {"readonly", kMint, 403, 403},        {"readonly", kRotate, 403, 403},
      {"writeonly", kGet, 403, 403},        {"writeonly", kPut, 204, 403},
      {"writeonly", kDelete, 403, 403},     {"writeonly", kList, 403, 403},
      {"writeonly", kMint, 403, 403},       {"writeonly", kRotate, 403, 403},
  };
  int row = 0;
  for (const Case& c : cases) {
    for (const char* project : {"own", "other"}) {
      const int expected = std::string(project) == "own" ? c.own : c.other;
      SCOPED_TRACE(fmt::format("{} {} on {}", c.caller, c.op.name, project));
      // A secret of the row's own, written by the project's admin device.
      const std::string key = fmt::format("row-{}", ++row);
      const std::string admin = tokens_[std::string(project) + "/admin"];
      ASSERT_EQ(server_->Call("PUT", SecretPath(project, key), admin, R"({"value":"original"})")
                    ->status,
                204);

      std::string path = std::string("/v1/projects/") + project + c.op.suffix;
      if (const size_t at = path.find("{key}"); at != std::string::npos) path.replace(at, 5, key);
      const std::string bearer = std::string(c.caller) == "admin-token"
                                     ? kAdminToken
                                     : tokens_[std::string("own/") + c.caller];
      auto answer = server_->Call(c.op.method, path, bearer, c.op.body);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, expected) << answer->body;
      if (answer->status >= 400) {
        EXPECT_FALSE(JsonMember(answer->body, "error").empty()) << answer->body;
      }
      if (expected == 200 && std::string(c.op.name) == "get") {
        EXPECT_EQ(JsonMember(answer->body, "value"), "original");
      }

      // What a refusal left, and what a success did, as the admin device reads it.
      auto after = server_->Call("GET", SecretPath(project, key), admin);
      const bool applied = expected < 300 && c.op.changes_secret;
      if (applied && std::string(c.op.name) == "delete") {
        EXPECT_EQ(after->status, 404);
      } else {
        EXPECT_EQ(JsonMember(after->body, "value"), applied ? "changed" : "original");
      }
    }
  }
}

TEST_F(Roles, ListingNamesOnlyTheProjectsOwnSecrets) {
  auto mine = server_->Call("PUT", SecretPath("own", "listed"), tokens_["own/admin"],
                            R"({"value":"v"})");
  ASSERT_EQ(mine->status, 204);
  auto list = server_->Call("GET", SecretPath("own"), tokens_["own/readonly"]);
  ASSERT_EQ(list->status, 200);
  auto other = server_->Call("GET", SecretPath("other"), tokens_["other/readonly"]);
  EXPECT_NE(list->body.find("\"listed\""), std::string::npos) << list->body;
  EXPECT_EQ(other->body.find("\"listed\""), std::string::npos) << other->body;
  EXPECT_EQ(list->body.find("\"value\""), std::string::npos) << "a listing holds no values";
}

TEST_F(Roles, ARevokedDeviceFailsOnItsNextRequest) {
  auto device = server_->EnrollDevice("own", "admin");
  ASSERT_EQ(server_->Call("GET", SecretPath("own"), device.access_token)->status, 200);

  auto revoked = server_->Call("POST", "/v1/revoke", device.refresh_token);
  ASSERT_EQ(revoked->status, 204) << revoked->body;
  // The access token has not expired, yet the device behind it is gone.
  for (const auto& [method, path] : {std::pair{"GET", SecretPath("own")},
                                     {"GET", SecretPath("own", "row-1")},
                                     {"PUT", SecretPath("own", "after-revoke")},
                                     {"POST", std::string("/v1/projects/own/setup-key")}}) {
    auto answer = server_->Call(method, path, device.access_token,
                                std::string(method) == "GET" ? "" : R"({"value":"x"})");
    EXPECT_EQ(answer->status, 401) << method << " " << path << ": " << answer->body;
  }
  EXPECT_EQ(server_->Call("POST", "/v1/token", device.refresh_token)->status, 401);
  EXPECT_EQ(server_->Call("POST", "/v1/revoke", device.refresh_token)->status, 401);
  EXPECT_EQ(server_->Call("GET", SecretPath("own", "after-revoke"), tokens_["own/admin"])->status,
            404)
      << "the refused write was not applied";
}

TEST_F(Roles, RotationRevokesTheOldAdminKeysOnly) {
  const std::string old_key = server_->CreateProject("rotated");
  const std::string read_key = server_->MintSetupKey("rotated", "readonly");
  auto rotated = server_->Call("POST", "/v1/projects/rotated/rotate-key", kAdminToken);
  ASSERT_EQ(rotated->status, 200);
  auto refused = server_->Call("POST", "/v1/enroll", old_key, R"({"project":"rotated"})");
  EXPECT_EQ(refused->status, 401) << refused->body;
  EXPECT_NO_THROW(server_->Enroll("rotated", JsonMember(rotated->body, "setupKey")));
  EXPECT_NO_THROW(server_->Enroll("rotated", read_key));
  // A setup key enrolls only into its own project.
  auto elsewhere = server_->Call("POST", "/v1/enroll", read_key, R"({"project":"own"})");
  EXPECT_EQ(elsewhere->status, 403) << elsewhere->body;
}

}  // namespace
}  // namespace tessra::test_support
