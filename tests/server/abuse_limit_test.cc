// Failed credentials lock their address: more than --failure-limit of them within the window
// get every further request with a bad credential, and every admin-token request, a 429 with
// Retry-After. Another address, and credentials the server minted, are never limited.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/support/tessra_server.h"
#include "tests/support/keyring_peers.h"

namespace tessra::test_support {
namespace {

constexpr int kLimit = 3;

// A request from 127.0.0.2 (curl binds its socket there); the status, or 0.
int StatusFrom127002(const RunningServer& server, const std::string& method,
                     const std::string& path, const std::string& bearer,
                     const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                   "--interface", "127.0.0.2", "-X", method,
                                   "-H", "Authorization: Bearer " + bearer};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
  argv.push_back(server.url() + path);
  Outcome o = RunProgram(argv);
  return o.status == 0 ? std::stoi(o.out) : 0;
}

TEST(AbuseLimit, LocksTheFailingAddressOnly) {
  ServedFolder folder;
  auto server = folder.Serve({"--failure-limit", std::to_string(kLimit), "--failure-window", "1h"});
  // Minted before the lock: a device, a setup key and a refresh token.
  auto device = server->EnrollDevice("limited", "admin");
  const std::string setup_key = server->MintSetupKey("limited", "readonly");
  ASSERT_EQ(server->Call("PUT", SecretPath("limited", "s"), device.access_token,
                         R"({"value":"still served"})")->status, 204);

  for (int i = 1; i <= kLimit + 1; ++i) {
    auto failed = server->Call("GET", SecretPath("limited", "s"), "guessed-" + std::to_string(i));
    ASSERT_EQ(failed->status, 401) << "failure " << i << ": " << failed->body;
  }
  struct Case {
    const char* what;
    const char* method;
    std::string path, bearer, body;
  };
  const Case locked[] = {
      {"a bad access token", "GET", SecretPath("limited", "s"), "guessed", ""},
      {"no credential", "GET", SecretPath("limited"), "", ""},
      {"a bad setup key", "POST", "/v1/enroll", "sk_bad", R"({"project":"limited"})"},
      {"a bad refresh token", "POST", "/v1/token", "rt_bad", ""},
      {"the admin token, creating", "POST", "/v1/projects", kAdminToken, R"({"name":"new"})"},
      {"the admin token, minting", "POST", "/v1/projects/limited/setup-key", kAdminToken,
       R"({"role":"readonly"})"},
      {"the admin token, reading", "GET", SecretPath("limited", "s"), kAdminToken, ""},
  };
  for (const Case& c : locked) {
    auto answer = server->Call(c.method, c.path, c.bearer, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 429) << c.what << ": " << answer->body;
    EXPECT_FALSE(JsonMember(answer->body, "error").empty()) << c.what;
    const std::string retry = answer->headers["retry-after"];
    EXPECT_FALSE(retry.empty()) << c.what;
    if (!retry.empty()) {
      EXPECT_GT(std::stol(retry), 0) << c.what;
      EXPECT_LE(std::stol(retry), 3600) << c.what;
    }
  }

  // Credentials the server minted are checked and served from the locked address.
  auto read = server->Call("GET", SecretPath("limited", "s"), device.access_token);
  EXPECT_EQ(JsonMember(read->body, "value"), "still served") << read->body;
  EXPECT_EQ(server->Call("PUT", SecretPath("limited", "t"), device.access_token,
                         R"({"value":"w"})")->status, 204);
  EXPECT_NO_THROW(server->AccessToken(device.refresh_token));
  EXPECT_NO_THROW(server->Enroll("limited", setup_key));
  // So is the real client, through the token exchange.
  TempDir home;
  auto env = WithoutOutsideSettings();
  env["HOME"] = home.path();
  env["TESSRA_REFRESH_TOKEN"] = device.refresh_token;
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  Outcome client = RunTessra({"secret", "get", "s", "--project", "limited", "--api-url",
                              server->url()}, {.env = env});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, "still served\n");

  // Another address is not locked: its failures are its own, and the admin token works.
  EXPECT_EQ(StatusFrom127002(*server, "GET", SecretPath("limited", "s"), "guessed"), 401);
  EXPECT_EQ(StatusFrom127002(*server, "POST", "/v1/projects", kAdminToken, R"({"name":"other"})"),
            201);
  EXPECT_EQ(server->Call("GET", SecretPath("limited", "s"), "guessed")->status, 429)
      << "the first address stays locked";

  // Each refusal was audited, the 429s included, from the address that sent it.
  const std::string audit = ReadFile(folder.data() + "/audit.log");
  EXPECT_NE(audit.find("\"status\":429,\"remote\":\"127.0.0.1\""), std::string::npos);
  EXPECT_NE(audit.find("\"status\":401,\"remote\":\"127.0.0.2\""), std::string::npos);
}

}  // namespace
}  // namespace tessra::test_support
