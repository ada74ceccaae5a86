// What a restart keeps: everything after SIGTERM, and every answered write after SIGKILL at a
// random moment in a stream of writes.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "shared/text.h"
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

// Every kind of write, each with names of its own so that none changes what another did: a
// round runs them in turn until the server dies; every one whose requests were all answered 2xx
// is found done after the restart, in that round and every earlier one.
TEST(Durability, KillNineLosesNoAnsweredWriteOfAnyKind) {
  ServedFolder folder;
  // The checks expect refused credentials (revoked devices, replaced keys) by the hundred.
  const std::vector<std::string> unlimited = {"--failure-limit", "1000000"};
  const std::string project = "every";
  std::string token, readKey;
  {
    auto server = folder.Serve(unlimited);
    token = server->EnrollDevice(project, "admin").access_token;
    readKey = server->MintSetupKey(project, "readonly");
    server->Stop();
  }
  using Check = std::function<void(RunningServer&)>;
  std::vector<std::pair<std::string, Check>> done;  // what was answered, and how to see it
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto server = folder.Serve(unlimited);
    std::atomic<bool> stop = false;
    std::vector<std::pair<std::string, Check>> answered;
    std::thread writer([&] {
      // One request; false when the server is gone or refused it (the kind's outcome unknown).
      auto ok = [&](std::string_view method, const std::string& path, const std::string& bearer,
                    const std::string& body, std::string* answer = nullptr) {
        auto reply = server->Call(method, path, bearer, body);
        if (!reply || reply->status / 100 != 2) return false;
        if (answer) *answer = reply->body;
        return true;
      };
      for (int i = 0; !stop; ++i) {
        const std::string id = fmt::format("r{}-{}", round, i);
        const std::string value = "v-" + RandomHex(16);
        std::string body;
        switch (i % 8) {
          case 0:
            if (!ok("PUT", SecretPath(project, "put-" + id), token,
                    "{\"value\":\"" + value + "\"}")) return;
            answered.emplace_back("put " + id, [=](RunningServer& s) {
              auto read = s.Call("GET", SecretPath(project, "put-" + id), token);
              ASSERT_TRUE(read);
              EXPECT_EQ(JsonMember(read->body, "value"), value) << read->body;
            });
            break;
          case 1:
            if (!ok("PUT", SecretPath(project, "del-" + id), token, R"({"value":"x"})") ||
                !ok("DELETE", SecretPath(project, "del-" + id), token, "")) return;
            answered.emplace_back("delete " + id, [=](RunningServer& s) {
              EXPECT_EQ(s.Call("GET", SecretPath(project, "del-" + id), token)->status, 404);
            });
            break;
          case 2: {
            const std::string created = "proj-" + id;
            std::string rotated;
            if (!ok("POST", "/v1/projects", kAdminToken, "{\"name\":\"" + created + "\"}",
                    &body)) return;
            const std::string first = JsonMember(body, "setupKey");
            if (!ok("POST", "/v1/projects/" + created + "/rotate-key", kAdminToken, "",
                    &rotated)) return;
            const std::string second = JsonMember(rotated, "setupKey");
            // A project made and deleted through the admin API: its key opens nothing after.
            const std::string gone = "gone-" + id;
            if (!ok("POST", "/v1/projects", kAdminToken, "{\"name\":\"" + gone + "\"}",
                    &body)) return;
            const std::string goneKey = JsonMember(body, "setupKey");
            if (!ok("DELETE", "/v1/admin/projects/" + gone, kAdminToken, "")) return;
            answered.emplace_back("create, rotate and delete " + id, [=](RunningServer& s) {
              const std::string enroll = "{\"project\":\"" + created + "\"}";
              EXPECT_EQ(s.Call("POST", "/v1/enroll", second, enroll)->status, 200);
              EXPECT_EQ(s.Call("POST", "/v1/enroll", first, enroll)->status, 401);
              EXPECT_EQ(s.Call("POST", "/v1/enroll", goneKey,
                               "{\"project\":\"" + gone + "\"}")->status, 401);
            });
            break;
          }
          case 3:
            if (!ok("POST", "/v1/projects/" + project + "/setup-key", kAdminToken,
                    R"({"role":"writeonly"})", &body)) return;
            answered.emplace_back("setup key " + id, [=, key = JsonMember(body, "setupKey")](
                                                         RunningServer& s) {
              EXPECT_EQ(s.Call("POST", "/v1/enroll", key,
                               "{\"project\":\"" + project + "\"}")->status, 200);
            });
            break;
          case 4:
          case 5: {
            if (!ok("POST", "/v1/enroll", readKey, "{\"project\":\"" + project + "\"}", &body)) {
              return;
            }
            const std::string refresh = JsonMember(body, "refreshToken");
            const bool revoke = i % 8 == 5;
            if (revoke && !ok("POST", "/v1/revoke", refresh, "")) return;
            answered.emplace_back((revoke ? "revoke " : "enroll ") + id, [=](RunningServer& s) {
              EXPECT_EQ(s.Call("POST", "/v1/token", refresh, "")->status, revoke ? 401 : 200);
            });
            break;
          }
          // The operator's commands, from a process of their own, through the admin API.
          case 6: {
            if (!ok("POST", "/v1/enroll", readKey, "{\"project\":\"" + project + "\"}", &body)) {
              return;
            }
            const std::string refresh = JsonMember(body, "refreshToken");
            if (RunServer({"revoke-device", "--url", server->url(), DeviceId(refresh)}).status !=
                0) {
              return;
            }
            answered.emplace_back("operator revokes device " + id, [=](RunningServer& s) {
              EXPECT_EQ(s.Call("POST", "/v1/token", refresh, "")->status, 401);
            });
            break;
          }
          case 7: {
            if (!ok("POST", "/v1/projects/" + project + "/setup-key", kAdminToken,
                    R"({"role":"readonly"})", &body)) return;
            const std::string key = JsonMember(body, "setupKey");
            if (!ok("POST", "/v1/enroll", key, "{\"project\":\"" + project + "\"}", &body)) {
              return;
            }
            const std::string refresh = JsonMember(body, "refreshToken");
            if (RunServer({"revoke-key", "--url", server->url(), "--with-devices", SetupKeyId(key)})
                    .status != 0) {
              return;
            }
            answered.emplace_back("operator revokes key and its device " + id,
                                  [=](RunningServer& s) {
              EXPECT_EQ(s.Call("POST", "/v1/enroll", key,
                               "{\"project\":\"" + project + "\"}")->status, 401);
              EXPECT_EQ(s.Call("POST", "/v1/token", refresh, "")->status, 401);
            });
            break;
          }
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    server->Kill();
    stop = true;
    writer.join();
    server.reset();

    done.insert(done.end(), answered.begin(), answered.end());
    server = folder.Serve(unlimited);
    for (const auto& [what, check] : done) {
      SCOPED_TRACE(what);
      check(*server);
    }
    server->Stop();
  }
  EXPECT_GT(done.size(), 6u) << "too few writes were answered before the kills";
}

// Idle devices go two ways: the sweep (which writes each one's audit line once the removal is
// committed) and a refresh that finds its device idle (refused 401, the device removed). After a
// kill -9 at any moment and the restart, every device gone either way stays gone.
TEST(Durability, KillNineKeepsIdleDevicesRemoved) {
  ServedFolder folder;
  const std::vector<std::string> unlimited = {"--failure-limit", "1000000"};
  std::vector<std::string> refresh;
  {
    auto server = folder.Serve(unlimited);
    for (int i = 0; i < 30; ++i) {
      refresh.push_back(server->EnrollDevice("idle", "readonly").refresh_token);
    }
    server->Stop();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // each is idle past 1 s now
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> gone;  // refresh tokens refused while the server ran
  {
    std::vector<std::string> flags = unlimited;
    flags.insert(flags.end(), {"--device-idle-expiry", "1s"});
    auto server = folder.Serve(flags);
    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0;
    std::thread refresher([&] {
      for (size_t i = 0; !stop && i < refresh.size(); ++i) {
        auto answer = server->Call("POST", "/v1/token", refresh[i], "");
        if (answer && answer->status == 401) gone.push_back(refresh[i]);
        ++answered;
      }
    });
    // Every device is idle, so the first answer already removes one, whichever way.
    for (int waited = 0; answered == 0 && waited < 1000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    server->Kill();
    stop = true;
    refresher.join();
  }
  // The sweep's lines name the devices it removed.
  const std::string audit = ReadFile(folder.data() + "/audit.log");
  for (std::string_view line : shared::SplitLines(audit)) {
    if (line.find(R"("action":"expire-device")") == std::string_view::npos) continue;
    for (const std::string& token : refresh) {
      if (line.find(fmt::format(R"("actor":"{}")", DeviceId(token))) != std::string_view::npos) {
        gone.push_back(token);
      }
    }
  }
  auto server = folder.Serve(unlimited);
  for (const std::string& token : gone) {
    SCOPED_TRACE(DeviceId(token));
    EXPECT_EQ(server->Call("POST", "/v1/token", token, "")->status, 401);
  }
  EXPECT_FALSE(gone.empty()) << "nothing was removed before the kill";
}

}  // namespace
}  // namespace tessra::test_support
