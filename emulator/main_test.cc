// The built executable as scripts use it: the first line names the URL, signals stop it,
// refusals end it with status 2 before it listens.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using tessra::testing::Outcome;
using tessra::testing::Process;

// The emulator's command line with `args`.
std::vector<std::string> Emulator(std::vector<std::string> args) {
  args.insert(args.begin(), tessra::testing::BuiltProgram("tessra-emulator"));
  return args;
}

// The admin token variable set to `token`, or removed with nullopt.
tessra::testing::Options AdminToken(const std::optional<std::string>& token) {
  return {.env = {{"TESSRA_EMULATOR_ADMIN_TOKEN", token}}};
}

TEST(EmulatorBinaryTest, PrintsItsURLFirstAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Process emulator(Emulator({}), AdminToken("admin-secret"));
    const std::string line = emulator.ReadLine();
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
        << line;

    httplib::Client client("127.0.0.1", std::stoi(match[1]));
    auto created = client.Post("/v1/projects", {{"Authorization", "Bearer admin-secret"}},
                               R"({"name":"p"})", "application/json");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);

    emulator.Signal(sig);
    EXPECT_EQ(emulator.Wait().status, 0);
  }
}

TEST(EmulatorBinaryTest, RefusesToStartWithoutAdminTokenOrOnARemoteAddress) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{}, ""},
      {{"--listen", "0.0.0.0:0"}, "admin-secret"},
      {{"--bogus"}, "admin-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome ended = tessra::testing::RunProgram(Emulator(c.args), AdminToken(c.token));
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.status, 2);
  }
}

// A kept connection carries any number of requests, and only its first answer pays the connect.
TEST(EmulatorBinaryTest, LatencyHoldsAnswersBackAndTwiceOnANewConnection) {
  using namespace std::chrono;
  Process emulator(Emulator({"--latency", "150ms"}), AdminToken("admin-secret"));
  const std::string line = emulator.ReadLine();
  httplib::Client client("127.0.0.1", std::stoi(line.substr(line.rfind(':') + 1)));
  client.set_keep_alive(true);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const auto start = steady_clock::now();
    auto answer = client.Get("/v1/nothing-here");
    const auto elapsed = steady_clock::now() - start;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_GE(elapsed, i == 0 ? 300ms : 150ms);
    if (i > 0) {
      EXPECT_LT(elapsed, 300ms) << "a new connection was opened";
    }
  }
  client.stop();
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait().status, 0);
}

}  // namespace
