// Nodes keep no state of their own: what one node answered, every other node serves on the next
// request. Creations of one project race to exactly one winner, and writes of one secret from
// every node leave one of the written values, whole.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "shared/wire.h"
#include "tests/server_postgres/deployment.h"

namespace tessra::test_support {
namespace {

// With eight steps, node i % 3 makes step i's change, so every node makes at least two changes and
// checks the others' changes.
constexpr int kNodes = 3;

// Built fresh for each call, so every creation of a name sends the same body whichever node it
// goes to.
std::string CreateBody(const std::string& project) {
  return shared::Encode(shared::CreateProjectRequest{.Name = project});
}

std::string PutBody(const std::string& value) {
  return shared::Encode(shared::SetSecretRequest{.Value = value});
}

// What the steps of the table share: tokens and keys one step made and a later one uses.
struct Shared {
  std::string admin_key;      // the project's admin setup key
  std::string refresh_token;  // of an admin device
  std::string access_token;   // of that device
  // Minted through one node, enrolled through each of the others.
  std::string readonly_key;
  std::string old_admin_key;  // replaced by rotation
  // Tokens of a second device, so revoking it leaves the tokens in access_token and refresh_token
  // usable.
  std::string revoked_refresh;
  std::string revoked_access;
};

// One change through one node, then what every other node must answer on its next request.
struct Step {
  const char* what;
  // Runs on one node and may fill `state` for later steps; an ASSERT here returns only from this
  // lambda.
  std::function<void(RunningServer& via, Shared& state)> change;
  // Runs once on each node but the one that made the change, and only reads `state`.
  std::function<void(RunningServer& other, const Shared& state)> seen;
};

const std::string kProject = "shared";
// Names are bytes: an encoded slash, a blank and non-ASCII text stay in one name.
const std::string kKeySegment = "a%2Fb%20%D0%BA";
// The decoded form of kKeySegment: the path carries the segment, and listings are searched for
// this name.
const std::string kKeyName = "a/b к";

// The order matters: each step uses what earlier ones left in Shared, e.g. the device from step
// two writes the secret, and step eight enrolls with the key rotated in step seven.
std::vector<Step> CrossNodeSteps() {
  return {
      {"create the project",
       [](RunningServer& via, Shared& state) {
         auto created = via.Call("POST", "/v1/projects", kAdminToken, CreateBody(kProject));
         // Without a 201 there is no setup key, so the test loop stops at the fatal failure rather
         // than running later steps on an empty key.
         ASSERT_EQ(StatusOf(created), 201) << Describe(created);
         state.admin_key = JsonMember(created->body, "setupKey");
       },
       [](RunningServer& other, const Shared&) {
         // Runs once per other node, and each time the name is already taken there.
         EXPECT_EQ(StatusOf(other.Call("POST", "/v1/projects", kAdminToken, CreateBody(kProject))),
                   409);
       }},
      {"enroll a device and take a token",
       [](RunningServer& via, Shared& state) {
         // The refresh token from enrolling with the admin setup key is exchanged for an access
         // token on the same node.
         state.refresh_token = via.Enroll(kProject, state.admin_key);
         state.access_token = via.AccessToken(state.refresh_token);
       },
       [](RunningServer& other, const Shared& state) {
         EXPECT_EQ(StatusOf(other.Call("GET", SecretPath(kProject), state.access_token)), 200);
         // A refresh token minted by one node is accepted by another for a fresh token.
         EXPECT_EQ(StatusOf(other.Call("POST", "/v1/token", state.refresh_token)), 200);
       }},
      {"write a secret",
       [](RunningServer& via, Shared& state) {
         EXPECT_EQ(StatusOf(via.Call("PUT", SecretPath(kProject, kKeySegment), state.access_token,
                                     PutBody("first"))),
                   204);
       },
       [](RunningServer& other, const Shared& state) {
         auto got = other.Call("GET", SecretPath(kProject, kKeySegment), state.access_token);
         ASSERT_EQ(StatusOf(got), 200);
         // The new value is served by every other node right after the write.
         EXPECT_EQ(JsonMember(got->body, "value"), "first");
         auto listed = other.Call("GET", SecretPath(kProject), state.access_token);
         ASSERT_EQ(StatusOf(listed), 200);
         // The name is searched inside quotes, so only the whole name as a JSON string matches,
         // not a part of it.
         EXPECT_NE(listed->body.find("\"" + kKeyName + "\""), std::string::npos) << listed->body;
       }},
      {"overwrite the secret",
       [](RunningServer& via, Shared& state) {
         EXPECT_EQ(StatusOf(via.Call("PUT", SecretPath(kProject, kKeySegment), state.access_token,
                                     PutBody("second"))),
                   204);
       },
       [](RunningServer& other, const Shared& state) {
         auto got = other.Call("GET", SecretPath(kProject, kKeySegment), state.access_token);
         ASSERT_EQ(StatusOf(got), 200);
         // Each other node returns "second", not the value it served in the previous step.
         EXPECT_EQ(JsonMember(got->body, "value"), "second");
       }},
      {"delete the secret",
       [](RunningServer& via, Shared& state) {
         EXPECT_EQ(
             StatusOf(via.Call("DELETE", SecretPath(kProject, kKeySegment), state.access_token)),
             204);
       },
       [](RunningServer& other, const Shared& state) {
         EXPECT_EQ(
             StatusOf(other.Call("GET", SecretPath(kProject, kKeySegment), state.access_token)),
             404);
         auto listed = other.Call("GET", SecretPath(kProject), state.access_token);
         ASSERT_EQ(StatusOf(listed), 200);
         // Searched without quotes, so the name must not occur in the listing at all.
         EXPECT_EQ(listed->body.find(kKeyName), std::string::npos) << listed->body;
       }},
      {"mint a readonly setup key",
       [](RunningServer& via, Shared& state) {
         state.readonly_key = via.MintSetupKey(kProject, "readonly");
       },
       [](RunningServer& other, const Shared& state) {
         // The key minted on one node enrolls a device on another.
         const std::string refresh = other.Enroll(kProject, state.readonly_key);
         auto token = other.Call("POST", "/v1/token", refresh);
         ASSERT_EQ(StatusOf(token), 200);
         // The role comes from the key, so the token answer must say readonly.
         EXPECT_EQ(JsonMember(token->body, "role"), "readonly");
       }},
      {"rotate the project's admin key",
       [](RunningServer& via, Shared& state) {
         // The rotation is authorized by the admin device's access token, not by a setup key.
         auto rotated =
             via.Call("POST", "/v1/projects/" + kProject + "/rotate-key", state.access_token);
         ASSERT_EQ(StatusOf(rotated), 200);
         // The old key is kept before it is overwritten so that `seen` can check it is refused.
         state.old_admin_key = state.admin_key;
         state.admin_key = JsonMember(rotated->body, "setupKey");
       },
       [](RunningServer& other, const Shared& state) {
         const std::string enroll = shared::Encode(shared::EnrollRequest{.Project = kProject});
         // The setup key goes as the bearer token of an enrollment; the old one is refused on
         // every other node.
         EXPECT_EQ(StatusOf(other.Call("POST", "/v1/enroll", state.old_admin_key, enroll)), 401);
         EXPECT_EQ(StatusOf(other.Call("POST", "/v1/enroll", state.admin_key, enroll)), 200);
       }},
      {"revoke a device",
       [](RunningServer& via, Shared& state) {
         // A new device, enrolled with the rotated key, so the revocation does not touch the main
         // device.
         state.revoked_refresh = via.Enroll(kProject, state.admin_key);
         state.revoked_access = via.AccessToken(state.revoked_refresh);
         // The device revokes itself with its own refresh token.
         EXPECT_EQ(StatusOf(via.Call("POST", "/v1/revoke", state.revoked_refresh)), 204);
       },
       [](RunningServer& other, const Shared& state) {
         // Its access token, not only its refresh token, stops working on the other nodes.
         EXPECT_EQ(StatusOf(other.Call("GET", SecretPath(kProject), state.revoked_access)), 401);
         EXPECT_EQ(StatusOf(other.Call("POST", "/v1/token", state.revoked_refresh)), 401);
         // Revoking again through another node is refused too.
         EXPECT_EQ(StatusOf(other.Call("POST", "/v1/revoke", state.revoked_refresh)), 401);
         // The device that did the revoking is untouched.
         EXPECT_EQ(StatusOf(other.Call("GET", SecretPath(kProject), state.access_token)), 200);
       }},
  };
}

TEST(CrossNodeTest, EveryNodeServesWhatAnotherAnswered) {
  Deployment deployment(kNodes);
  Shared state;
  const std::vector<Step> steps = CrossNodeSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    // With three nodes and eight steps the changing nodes run 0, 1, 2, 0, 1, 2, 0, 1.
    const size_t via = i % kNodes;
    steps[i].change(*deployment.nodes[via], state);
    // A fatal failure inside `change` ended only that lambda; stopping here keeps later steps from
    // using state it never set.
    if (::testing::Test::HasFatalFailure()) return;
    for (size_t other = 0; other < kNodes; ++other) {
      if (other == via) continue;
      SCOPED_TRACE(fmt::format("node {} after node {}", other, via));
      steps[i].seen(*deployment.nodes[other], state);
    }
  }
}

// Runs `work(thread)` on `count` threads released together.
void AllAtOnce(int count, const std::function<void(int)>& work) {
  // Shared by reference with every thread; counts the threads that have started.
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // `i` is copied because the loop variable changes; `ready`, `count` and `work` are used by
    // reference and stay alive because every thread is joined before return.
    threads.emplace_back([&, i] {
      // Each thread spins after its increment until all `count` have arrived, so no work starts
      // while threads are still being created.
      ++ready;
      while (ready < count) std::this_thread::yield();
      work(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(CrossNodeTest, ConcurrentCreationsOfOneProjectHaveOneWinner) {
  Deployment deployment(kNodes);
  // Twelve racers, four per node.
  constexpr int kRacers = 4 * kNodes;
  // Each round races on a fresh name, raced-0 to raced-4, so earlier rounds do not decide later
  // ones.
  for (int round = 0; round < 5; ++round) {
    const std::string project = fmt::format("raced-{}", round);
    std::mutex mutex;
    std::multiset<int> statuses;
    std::set<std::string> keys;
    AllAtOnce(kRacers, [&](int racer) {
      auto answer = deployment.nodes[racer % kNodes]->Call("POST", "/v1/projects", kAdminToken,
                                                           CreateBody(project));
      // Guards both containers; the request itself runs unlocked so the racers overlap.
      std::lock_guard lock(mutex);
      statuses.insert(StatusOf(answer));
      // Only the winner's answer carries a setup key.
      if (StatusOf(answer) == 201) keys.insert(JsonMember(answer->body, "setupKey"));
    });
    EXPECT_EQ(statuses.count(201), 1u) << project;
    // Eleven 409s: any other status, such as 0 for no answer, fails this count.
    EXPECT_EQ(statuses.count(409), kRacers - 1u) << project;
    // The winner's key is the project's key, on every node.
    ASSERT_EQ(keys.size(), 1u);
    for (const auto& node : deployment.nodes) {
      // The winner's key enrolls through each node, including ones whose racers lost.
      EXPECT_EQ(StatusOf(node->Call("POST", "/v1/enroll", *keys.begin(),
                                    shared::Encode(shared::EnrollRequest{.Project = project}))),
                200);
    }
  }
}

// The operator's commands go through one node: what they revoke, every node refuses on its next
// request, the devices of a key revoked --with-devices included.
TEST(CrossNodeTest, OperatorRevocationsThroughOneNodeHoldOnEveryNode) {
  Deployment deployment(2);
  RunningServer& first = *deployment.nodes[0];
  const auto lost = first.EnrollDevice("ops", "readonly");
  // Never used, only revoked, to show that an unused key is refused afterwards.
  const std::string leaked = first.MintSetupKey("ops", "readonly");
  const std::string spread = first.MintSetupKey("ops", "readonly");
  // A device enrolled with this key, so that --with-devices has a device to revoke.
  const std::string spreadRefresh = first.Enroll("ops", spread);
  const std::string spreadAccess = first.AccessToken(spreadRefresh);
  auto operate = [&](std::vector<std::string> args) {
    // Every command goes through the first node.
    args.insert(args.end(), {"--url", first.url()});
    return RunServer(std::move(args));
  };

  Outcome devices = operate({"devices", "ops"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_NE(devices.out.find(DeviceId(lost.refresh_token)), std::string::npos) << devices.out;
  Outcome keys = operate({"keys", "ops"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(keys.out.find(SetupKeyId(leaked)), std::string::npos) << keys.out;

  // The second node serves the key's device until the revocation through the first.
  RunningServer& second = *deployment.nodes[1];
  // Before the revocations the second node still serves the device of the key about to be revoked
  // with --with-devices.
  EXPECT_EQ(StatusOf(second.Call("GET", SecretPath("ops"), spreadAccess)), 200);
  for (const auto& revoke :
       {std::vector<std::string>{"revoke-device", DeviceId(lost.refresh_token)},
        std::vector<std::string>{"revoke-key", SetupKeyId(leaked)},
        std::vector<std::string>{"revoke-key", SetupKeyId(spread), "--with-devices"}}) {
    Outcome revoked = operate(revoke);
    // A failed command stops the test, since the checks below would then fail for a different
    // reason.
    ASSERT_EQ(revoked.status, 0) << revoke[0] << ": " << revoked.err;
  }
  for (const auto& node : deployment.nodes) {
    EXPECT_EQ(StatusOf(node->Call("GET", SecretPath("ops"), lost.access_token)), 401);
    EXPECT_EQ(StatusOf(node->Call("POST", "/v1/token", lost.refresh_token)), 401);
    EXPECT_EQ(StatusOf(node->Call("POST", "/v1/enroll", leaked,
                                  shared::Encode(shared::EnrollRequest{.Project = "ops"}))),
              401);
    // The device is refused though only its key was revoked.
    EXPECT_EQ(StatusOf(node->Call("GET", SecretPath("ops"), spreadAccess)), 401);
    EXPECT_EQ(StatusOf(node->Call("POST", "/v1/token", spreadRefresh)), 401);
  }
}

TEST(CrossNodeTest, ConcurrentWritesOfOneSecretLeaveOneWholeValue) {
  Deployment deployment(kNodes);
  const std::string token = deployment.nodes[0]->EnrollDevice("written", "admin").access_token;
  const std::string path = SecretPath("written", "contended");
  // Nine writers and three readers; threads 9, 10 and 11 read through nodes 0, 1 and 2.
  constexpr int kWriters = 3 * kNodes;
  constexpr int kReaders = kNodes;
  // Large values, each of one repeated character and its writer's mark, so that a mix of two
  // shows.
  auto value_of = [](int writer, int round) {
    // E.g. writer 2 in round 1 writes "2:1:" followed by 98,304 'c' characters; writers 0 to 8 use
    // 'a' to 'i'.
    return fmt::format("{}:{}:", writer, round) +
           std::string(96 * 1024, static_cast<char>('a' + writer));
  };
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::set<std::string> written;  // in any round so far
  for (int round = 0; round < 3; ++round) {
    std::set<std::string> this_round;
    for (int writer = 0; writer < kWriters; ++writer) this_round.insert(value_of(writer, round));
    // Values of earlier rounds stay acceptable, since until a write of this round lands the last
    // round's value is still stored.
    written.insert(this_round.begin(), this_round.end());
    std::atomic<int> writing = kWriters;
    AllAtOnce(kWriters + kReaders, [&](int thread) {
      RunningServer& node = *deployment.nodes[thread % kNodes];
      if (thread < kWriters) {
        auto put = node.Call("PUT", path, token, PutBody(value_of(thread, round)));
        // Decremented before the status check, so a failed write still lets the readers' loop end.
        --writing;
        if (StatusOf(put) != 204) {
          std::lock_guard lock(mutex);
          wrong.push_back("a write answered " + Describe(put));
        }
        return;
      }
      // Readers meanwhile see nothing but a written value (or none yet, in the first round).
      while (writing > 0) {
        auto got = node.Call("GET", path, token);
        // A 404 is allowed only in round 0; after it the secret holds an earlier round's value.
        const bool fine = (StatusOf(got) == 404 && round == 0) ||
                          (StatusOf(got) == 200 && written.contains(JsonMember(got->body, "value")));
        if (!fine) {
          std::lock_guard lock(mutex);
          // Only the size is recorded, not a 96 KiB body; a missing answer counts as 0 bytes.
          wrong.push_back(fmt::format("a read answered {} with {} bytes", StatusOf(got),
                                      got ? got->body.size() : 0));
        }
      }
    });
    std::set<std::string> finals;
    for (const auto& node : deployment.nodes) {
      auto got = node->Call("GET", path, token);
      ASSERT_EQ(StatusOf(got), 200);
      finals.insert(JsonMember(got->body, "value"));
    }
    // Once writes stop, every node must serve the same value.
    ASSERT_EQ(finals.size(), 1u) << "the nodes disagree";
    // The survivor must be one of this round's values; the first 16 characters show its writer and
    // round.
    EXPECT_TRUE(this_round.contains(*finals.begin())) << finals.begin()->substr(0, 16);
  }
  // The message is streamed only on failure, so front() is read only when `wrong` is not empty.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
}

}  // namespace
}  // namespace tessra::test_support
