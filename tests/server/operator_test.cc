// The operator's own commands on a served data folder: a leaked key or a lost device revoked by
// id while the server runs, per-project limits, and idle devices removed by the server itself.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shared/wire.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

using namespace std::chrono_literals;

std::string EnrollBody(const std::string& project, const std::string& device_name = "") {
  return shared::Encode(shared::EnrollRequest{.Project = project, .DeviceName = device_name});
}

// The audit lines of `action`, as text.
std::vector<std::string> AuditLinesOf(const std::string& log, const std::string& action) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find("\"action\":\"" + action + "\"") != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

TEST(Operator, ALeakedReadonlyKeyRevokedByIdEnrollsNoMore) {
  ServedFolder folder;
  auto server = folder.Serve();
  server->CreateProject("app");
  const std::string leaked = server->MintSetupKey("app", "readonly");
  const std::string enrolled = server->Enroll("app", leaked);

  Outcome keys = RunServer({"keys", "--data", folder.data(), "app"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out.rfind("ID                ROLE      CREATED               LAST USED\n", 0), 0u)
      << keys.out;
  EXPECT_NE(keys.out.find(SetupKeyId(leaked) + "  readonly  "), std::string::npos) << keys.out;
  EXPECT_NE(keys.out.find("  admin     "), std::string::npos) << "the project's first key";

  Outcome revoked = RunServer({"revoke-key", "--data", folder.data(), SetupKeyId(leaked)});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked setup key " + SetupKeyId(leaked) +
                             " (readonly) of project \"app\": it enrolls no more devices; those "
                             "it enrolled stay until revoked\n");

  auto refused = server->Call("POST", "/v1/enroll", leaked, EnrollBody("app"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NO_THROW(server->AccessToken(enrolled)) << "its device was not revoked with it";
  Outcome after = RunServer({"keys", "--data", folder.data(), "app"});
  EXPECT_EQ(after.out.find(SetupKeyId(leaked)), std::string::npos) << after.out;

  Outcome again = RunServer({"revoke-key", "--data", folder.data(), SetupKeyId(leaked)});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tessra-server revoke-key: no setup key \"" + SetupKeyId(leaked) + "\"\n");
  // The whole key pasted instead of its id matches nothing, and stays out of the log.
  EXPECT_EQ(RunServer({"revoke-key", "--data", folder.data(), leaked}).status, 1);

  const std::string log = ReadFile(folder.data() + "/audit.log");
  std::vector<std::string> lines = AuditLinesOf(log, "revoke-key");
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_NE(lines[0].find(R"("project":"app","actor":"admin","secret":"","target":")" +
                          SetupKeyId(leaked) + R"(","status":0)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("secret":"","status":1)"), std::string::npos) << lines[1];
  EXPECT_EQ(log.find(leaked), std::string::npos) << log;
  EXPECT_EQ(AuditLinesOf(log, "keys").size(), 2u) << "listings are audited too";
}

TEST(Operator, ARevokedDevicesTokensFailOnTheirNextRequest) {
  ServedFolder folder;
  auto server = folder.Serve();
  RunningServer::Device lost = server->EnrollDevice("app", "admin");
  RunningServer::Device kept = server->EnrollDevice("app", "readonly");
  ASSERT_EQ(server->Call("PUT", SecretPath("app", "DB"), lost.access_token, R"({"value":"v"})")
                ->status,
            204);
  // A name with a terminal escape in it must reach the operator's screen escaped.
  const std::string odd_key = server->MintSetupKey("app", "readonly");
  auto odd = server->Call("POST", "/v1/enroll", odd_key, EnrollBody("app", "x\x1b[2Jy"));
  ASSERT_EQ(odd->status, 200) << odd->body;

  Outcome devices = RunServer({"devices", "--data", folder.data(), "app"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_NE(devices.out.find(DeviceId(lost.refresh_token) + "  admin     \"\"  "),
            std::string::npos)
      << devices.out;
  EXPECT_NE(devices.out.find(DeviceId(kept.refresh_token)), std::string::npos);
  EXPECT_NE(devices.out.find("\"x\\x1b[2Jy\""), std::string::npos) << devices.out;
  EXPECT_EQ(devices.out.find('\x1b'), std::string::npos) << "no raw escape";
  EXPECT_NE(devices.out.find("never"), std::string::npos) << "one never used its refresh token";

  Outcome revoked =
      RunServer({"revoke-device", "--data", folder.data(), DeviceId(lost.refresh_token)});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked device " + DeviceId(lost.refresh_token) +
                             " (admin, \"\") of project \"app\": its tokens fail from its next "
                             "request\n");

  EXPECT_EQ(server->Call("GET", SecretPath("app", "DB"), lost.access_token)->status, 401);
  EXPECT_EQ(server->Call("POST", "/v1/token", lost.refresh_token)->status, 401);
  auto read = server->Call("GET", SecretPath("app", "DB"), kept.access_token);
  EXPECT_EQ(JsonMember(read->body, "value"), "v") << "the other device is untouched";

  Outcome again =
      RunServer({"revoke-device", "--data", folder.data(), DeviceId(lost.refresh_token)});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no device"), std::string::npos) << again.err;
}

TEST(Operator, AFullProjectRefusesTheNextDeviceAndTheNextNewSecret) {
  ServedFolder folder;
  auto server = folder.Serve({"--max-devices", "2", "--max-secrets", "2"});
  RunningServer::Device admin = server->EnrollDevice("full", "admin");
  server->EnrollDevice("full", "readonly");
  const std::string key = server->MintSetupKey("full", "readonly");
  auto third = server->Call("POST", "/v1/enroll", key, EnrollBody("full"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 403);
  EXPECT_EQ(ErrorText(third->body),
            "project \"full\" has reached its limit of 2 devices; the server's operator can list "
            "and revoke devices");
  EXPECT_NO_THROW(server->EnrollDevice("other", "admin")) << "the limit is per project";

  for (const std::string name : {"A", "B"}) {
    EXPECT_EQ(server->Call("PUT", SecretPath("full", name), admin.access_token,
                           R"({"value":"1"})")->status,
              204);
  }
  auto extra =
      server->Call("PUT", SecretPath("full", "C"), admin.access_token, R"({"value":"1"})");
  EXPECT_EQ(extra->status, 403);
  EXPECT_EQ(ErrorText(extra->body),
            "project \"full\" has reached its limit of 2 secrets; delete one before adding "
            "another");
  EXPECT_EQ(server->Call("PUT", SecretPath("full", "A"), admin.access_token, R"({"value":"2"})")
                ->status,
            204)
      << "an update of an existing secret still works";
  EXPECT_EQ(JsonMember(server->Call("GET", SecretPath("full", "A"), admin.access_token)->body,
                       "value"),
            "2");

  // A limit that is not a positive number is refused before anything starts.
  for (const std::string flag : {"--max-devices", "--max-secrets"}) {
    Outcome bad = RunServer(folder.ServeArgs({flag, "0"}));
    EXPECT_EQ(bad.status, 2) << flag;
    EXPECT_NE(bad.err.find(flag + " wants a positive number; got \"0\""), std::string::npos)
        << bad.err;
  }
}

TEST(Operator, AnIdleDeviceIsRemovedWhileAnActiveOneStays) {
  ServedFolder folder;
  auto server = folder.Serve({"--device-idle-expiry", "2s"});
  RunningServer::Device idle = server->EnrollDevice("app", "readonly");
  RunningServer::Device active = server->EnrollDevice("app", "readonly");
  // The active one refreshes more often than the expiry while the other sits.
  // The sweep runs every 2 s here, so the idle one is gone within 4 s of its last use.
  const auto until = std::chrono::steady_clock::now() + 5500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(server->Call("POST", "/v1/token", active.refresh_token)->status, 200);
    std::this_thread::sleep_for(250ms);
  }
  // Removed by the server's sweep, not by a refresh: the listing shows it gone first.
  Outcome devices = RunServer({"devices", "--data", folder.data(), "app"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_EQ(devices.out.find(DeviceId(idle.refresh_token)), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find(DeviceId(active.refresh_token)), std::string::npos) << devices.out;
  EXPECT_EQ(server->Call("POST", "/v1/token", idle.refresh_token)->status, 401);
  EXPECT_EQ(server->Call("POST", "/v1/token", active.refresh_token)->status, 200);

  const std::string log = ReadFile(folder.data() + "/audit.log");
  std::vector<std::string> expired = AuditLinesOf(log, "expire-device");
  ASSERT_EQ(expired.size(), 1u) << log;
  EXPECT_NE(expired[0].find("\"actor\":\"" + DeviceId(idle.refresh_token) + "\""),
            std::string::npos)
      << expired[0];
}

TEST(Operator, CommandsRefuseWhatIsNotAServedFolder) {
  ServedFolder folder;
  const std::string empty = folder.path("empty");
  std::filesystem::create_directory(empty);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"devices", "--data", empty, "app"}, 1,
       "tessra-server devices: " + empty + " is not a tessra-server data folder: open " + empty +
           "/tessra.db: No such file or directory\n"},
      {{"keys", "--data", folder.data(), "no-such-project"}, 1,
       "tessra-server keys: no project \"no-such-project\"\n"},
      {{"revoke-device", "--data", folder.data(), "dev_nobody"}, 1,
       "tessra-server revoke-device: no device \"dev_nobody\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome outcome = RunServer(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  Outcome usage = RunServer({"revoke-key", "--data", folder.data()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("tessra-server revoke-key: wants exactly one ID, got 0 arguments\n", 0),
            0u)
      << usage.err;
  EXPECT_TRUE(std::filesystem::is_empty(empty)) << "nothing made in a folder that is not ours";
}

// A failed command leaves no audit log in a folder without a database, so an empty folder can
// still be restored into after a restore that failed.
TEST(Operator, AFailedRestoreLeavesAnEmptyFolderEmpty) {
  ServedFolder folder;
  const std::string backup = folder.path("good.db");
  ASSERT_EQ(RunServer({"backup", "--data", folder.data(), backup}).status, 0);
  WriteFile(folder.path("junk.db"), "junk");
  const std::string empty = folder.path("empty");
  std::filesystem::create_directory(empty);
  EXPECT_EQ(RunServer({"restore", folder.path("junk.db"), "--data", empty}).status, 1);
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  Outcome restored = RunServer({"restore", backup, "--data", empty});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(AuditLinesOf(ReadFile(empty + "/audit.log"), "restore").size(), 1u);
}

}  // namespace
}  // namespace tessra::test_support
