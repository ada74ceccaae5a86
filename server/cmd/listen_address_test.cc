/*
 * Checks the accepted forms, including port 0 and the top port 65535, and a set of refused texts.
 */
#include "server/cmd/listen_address.h"

#include <gtest/gtest.h>

namespace tessra::server::cmd {
namespace {

TEST(ParseListenAddress, NumericAddressesAndLocalhost) {
  struct Case {
    std::string_view text;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:0", "::1", 0},
      {"localhost:7", "127.0.0.1", 7},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
  };
  for (const Case& c : cases) {
    auto parsed = ParseListenAddress(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  for (std::string_view bad : {"127.0.0.1", "::1:80", "example.com:80", "127.0.0.1:65536",
                               "127.0.0.1:-1", "127.0.0.1:", "[::1]:x", ":80"}) {
    EXPECT_FALSE(ParseListenAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessra::server::cmd
