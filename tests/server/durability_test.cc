// What a restart keeps: everything after SIGTERM, and every answered write after SIGKILL at a
// random moment in a stream of writes.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

TEST(Durability, RestartAfterSigtermKeepsEverything) {
  ServedFolder folder;
  auto server = folder.Serve();
  auto admin = server->EnrollDevice("kept", "admin");
  const std::string read_key = server->MintSetupKey("kept", "readonly");
  const std::string value = "value-" + RandomHex(16);
  ASSERT_EQ(server->Call("PUT", SecretPath("kept", "a"), admin.access_token,
                         "{\"value\":\"" + value + "\"}")->status, 204);
  ASSERT_EQ(server->Call("PUT", SecretPath("kept", "gone"), admin.access_token,
                         R"({"value":"x"})")->status, 204);
  ASSERT_EQ(server->Call("DELETE", SecretPath("kept", "gone"), admin.access_token)->status, 204);
  auto revoked = server->EnrollDevice("kept", "readonly");
  ASSERT_EQ(server->Call("POST", "/v1/revoke", revoked.refresh_token)->status, 204);

  Outcome stopped = server->Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  server = folder.Serve();

  // Access tokens, refresh tokens, setup keys, values, deletions and revocations all survive.
  auto read = server->Call("GET", SecretPath("kept", "a"), admin.access_token);
  EXPECT_EQ(JsonMember(read->body, "value"), value) << read->body;
  EXPECT_EQ(server->Call("GET", SecretPath("kept", "gone"), admin.access_token)->status, 404);
  EXPECT_FALSE(server->AccessToken(admin.refresh_token).empty());
  const std::string reader = server->AccessToken(server->Enroll("kept", read_key));
  EXPECT_EQ(JsonMember(server->Call("GET", SecretPath("kept", "a"), reader)->body, "value"), value);
  EXPECT_EQ(server->Call("POST", "/v1/token", revoked.refresh_token)->status, 401);
  EXPECT_EQ(server->Call("POST", "/v1/projects", kAdminToken, R"({"name":"kept"})")->status, 409);
}

// One round: a writer stores unique values until the server dies under it; the restarted
// server serves every value that was answered 2xx.
TEST(Durability, KillNineLosesNoAnsweredWrite) {
  ServedFolder folder;
  const std::string project = "killed";
  std::string token;
  {
    auto server = folder.Serve();
    token = server->EnrollDevice(project, "admin").access_token;
    server->Stop();
  }
  std::mt19937 random(std::random_device{}());
  constexpr int kKeys = 16;  // keys are overwritten, so the latest answered value must win
  std::map<std::string, std::string> acknowledged;  // key -> last value answered 2xx
  std::atomic<int> answered_total = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto server = folder.Serve();
    std::atomic<bool> stop = false;
    std::map<std::string, std::string> answered = acknowledged;
    std::optional<std::pair<std::string, std::string>> unanswered;  // at most one in flight
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        const std::string key = fmt::format("k{}", i % kKeys);
        const std::string value = fmt::format("r{}-i{}-{}", round, i, RandomHex(24));
        unanswered = {key, value};
        auto put = server->Call("PUT", SecretPath(project, key), token,
                                "{\"value\":\"" + value + "\"}");
        if (!put) return;  // the server is gone: this write's outcome is unknown
        if (put->status / 100 == 2) {
          answered[key] = value;
          ++answered_total;
        }
        unanswered.reset();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    server->Kill();
    stop = true;
    writer.join();
    server.reset();

    server = folder.Serve();
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = fmt::format("k{}", k);
      auto read = server->Call("GET", SecretPath(project, key), token);
      ASSERT_TRUE(read);
      const bool in_flight = unanswered && unanswered->first == key;
      if (!answered.contains(key)) {
        if (read->status == 404) continue;
        ASSERT_TRUE(in_flight) << key << " holds a value never written: " << read->body;
      }
      ASSERT_EQ(read->status, 200) << key << ": " << read->body;
      const std::string value = JsonMember(read->body, "value");
      if (value == answered[key]) continue;
      // The one write without an answer may have landed, whole.
      EXPECT_TRUE(in_flight && value == unanswered->second)
          << key << ": answered " << answered[key] << ", read " << value;
      answered[key] = value;
    }
    acknowledged = answered;
    server->Stop();
  }
  EXPECT_GT(answered_total.load(), 0) << "no write was answered before a kill";
}

}  // namespace
}  // namespace tessra::test_support
