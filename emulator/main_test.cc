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

}  // namespace
