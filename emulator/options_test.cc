/*
 * Table-driven checks of ParseOptions and BaseURL. Accepted cases compare every parsed field
 * against the expected values. Refused cases only require a fragment of the error message, so the
 * wording around that fragment can change without breaking them.
 */
#include "emulator/options.h"

#include <gtest/gtest.h>

namespace tessra::emulator {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(ParseOptionsTest, AcceptsFlagsAndDefaults) {
  // With no flags every field keeps its default, and the token comes from the environment
  // argument.
  auto defaults = ParseOptions({}, "from-env");
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->adminToken, "from-env");
  EXPECT_EQ(defaults->host, "127.0.0.1");
  EXPECT_EQ(defaults->port, 0);
  EXPECT_EQ(defaults->tokenTTL, 15min);
  EXPECT_FALSE(defaults->verbose);
  EXPECT_EQ(defaults->latency, 0ms);

  // A bare number counts milliseconds, and the "s" suffix multiplies by 1000.
  const std::pair<const char*, std::chrono::milliseconds> latencies[] = {
      {"20ms", 20ms}, {"0", 0ms}, {"15", 15ms}, {"2s", 2000ms}};
  for (auto [text, want] : latencies) {
    auto options = ParseOptions({"--latency", text}, "t");
    ASSERT_TRUE(options) << text;
    EXPECT_EQ(options->latency, want) << text;
  }

  struct Case {
    Args args;
    std::string host;
    int port;
    std::chrono::seconds ttl;
  };
  // Rows also confirm that fields they do not set keep their defaults: the port stays 0 and the
  // TTL stays 15 minutes unless the row changes them.
  const Case cases[] = {
      {{"--listen", "127.0.0.1:8080"}, "127.0.0.1", 8080, 15min},
      {{"--listen=127.1.2.3:0"}, "127.1.2.3", 0, 15min},
      {{"--listen", "[::1]:9000"}, "::1", 9000, 15min},
      {{"--listen", "localhost:7"}, "127.0.0.1", 7, 15min},
      {{"--listen", "0.0.0.0:80", "--allow-remote"}, "0.0.0.0", 80, 15min},
      {{"--token-ttl", "90"}, "127.0.0.1", 0, 90s},
      {{"--token-ttl=2s"}, "127.0.0.1", 0, 2s},
      {{"--token-ttl", "3m"}, "127.0.0.1", 0, 3min},
      {{"--token-ttl", "1h"}, "127.0.0.1", 0, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = ParseOptions(c.args, "t");
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->tokenTTL, c.ttl);
  }

  // The flag's token wins over the environment's.
  auto flags = ParseOptions({"--admin-token", "from-flag", "--verbose"}, "from-env");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->adminToken, "from-flag");
  EXPECT_TRUE(flags->verbose);
  auto help = ParseOptions({"--help"}, "");  // help needs no token
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

TEST(ParseOptionsTest, RefusesWhatItCannotServeSafely) {
  struct Case {
    Args args;
    std::string env;
    std::string wantInMessage;
  };
  // Rows that test addresses or durations pass a token in `env`, so the token check cannot decide
  // them first. "::1:80" fails because an unbracketed host may not hold a colon, and "5d" and "5m"
  // fail because those suffixes are not units.
  const Case cases[] = {
      {{}, "", "an admin token is required"},
      {{"--admin-token", ""}, "", "an admin token is required"},
      {{"--admin-token"}, "", "flag needs an argument: --admin-token"},
      {{"--listen", "0.0.0.0:80"}, "t", "refusing to listen on 0.0.0.0"},
      {{"--listen", "[::]:80"}, "t", "not a loopback address"},
      {{"--listen", "192.168.1.2:80"}, "t", "not a loopback address"},
      {{"--listen", "example.com:80"}, "t", "--listen wants ADDRESS:PORT"},
      {{"--listen", "127.0.0.1"}, "t", "--listen wants ADDRESS:PORT"},
      {{"--listen", "127.0.0.1:65536"}, "t", "--listen wants ADDRESS:PORT"},
      {{"--listen", "::1:80"}, "t", "--listen wants ADDRESS:PORT"},
      {{"--token-ttl", "0"}, "t", "--token-ttl wants a positive duration"},
      {{"--token-ttl", "-5s"}, "t", "--token-ttl wants a positive duration"},
      {{"--token-ttl", "5d"}, "t", "--token-ttl wants a positive duration"},
      {{"--token-ttl", "999999999999h"}, "t", "--token-ttl wants a positive duration"},
      {{"--latency", "-1ms"}, "t", "--latency wants a duration"},
      {{"--latency", "61s"}, "t", "--latency wants a duration"},
      {{"--latency", "ms"}, "t", "--latency wants a duration"},
      {{"--latency", "5m"}, "t", "--latency wants a duration"},
      {{"--verbose=yes"}, "t", "unknown argument \"--verbose=yes\""},
      {{"--port", "80"}, "t", "unknown argument \"--port\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = ParseOptions(c.args, c.env);
    // Each row must fail, and its message must contain the expected fragment somewhere.
    ASSERT_FALSE(options);
    EXPECT_NE(options.error().message().find(c.wantInMessage), std::string::npos)
        << options.error().message();
  }
}

// A colon in the host is what adds the brackets.
TEST(BaseURLTest, BracketsIPv6) {
  EXPECT_EQ(BaseURL("127.0.0.1", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(BaseURL("::1", 8080), "http://[::1]:8080");
}

}  // namespace
}  // namespace tessra::emulator
