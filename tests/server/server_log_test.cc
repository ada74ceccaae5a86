// What serve tells the journal: a line at start naming the version, the storage and the address,
// a line at stop, and nothing per request; never a credential.
#include <gtest/gtest.h>

#include <regex>

#include "shared/text.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

TEST(ServerLog, StartAndStopLinesOnlyAndNoCredential) {
  ServedFolder folder;
  auto server = folder.Serve();
  const auto device = server->EnrollDevice("logged", "admin");
  ASSERT_EQ(server->Call("PUT", SecretPath("logged", "k"), device.access_token,
                         R"({"value":"v"})")->status, 204);
  ASSERT_EQ(server->Call("GET", SecretPath("logged", "absent"), device.access_token)->status, 404);
  ASSERT_EQ(server->Call("GET", SecretPath("logged", "k"), "not-a-token")->status, 401);
  const std::string url = server->url();
  Outcome stopped = server->Stop();
  ASSERT_EQ(stopped.status, 0) << stopped.err;

  std::vector<std::string> lines;
  for (std::string_view line : shared::SplitLines(stopped.err)) {
    // A host that will not lock key memory adds its warning; that is not this test's concern.
    if (line.find("warning:") == std::string_view::npos) lines.emplace_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << stopped.err;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("tessra-server [0-9.]+: serving " + url +
                           R"( from the data folder ".*/data" \(SQLite\))")))
      << lines[0];
  EXPECT_EQ(lines[1], "tessra-server: stopping after the requests under way");
  EXPECT_EQ(lines[2], "tessra-server: stopped");
  for (const std::string& credential : {kAdminToken, device.refresh_token, device.access_token}) {
    EXPECT_EQ(stopped.err.find(credential), std::string::npos);
  }
  EXPECT_EQ(stopped.err.find(ReadFile(folder.root_key())), std::string::npos);
}

}  // namespace
}  // namespace tessra::test_support
