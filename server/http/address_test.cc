/*
 * Table-driven tests of the address helpers: range membership with mapped IPv4 and mixed families,
 * refusal of every malformed range text, loopback detection, text written for socket addresses,
 * and how CallerAddress picks the caller from X-Forwarded-For behind trusted proxies.
 */
#include "server/http/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace tessra::server::http {
namespace {

// Each range that fails to parse fails the test, yet the ranges that did parse are still returned,
// so the remaining checks run.
std::vector<Cidr> Ranges(std::initializer_list<std::string_view> texts) {
  std::vector<Cidr> ranges;
  for (std::string_view text : texts) {
    auto range = ParseCidr(text);
    EXPECT_TRUE(range) << text;
    if (range) ranges.push_back(*range);
  }
  return ranges;
}

TEST(CidrTest, MatchesAddressesInsideTheRange) {
  struct Case {
    std::string_view range;
    std::string_view address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4 written as IPv6
      {"10.0.0.0/8", "::a01:203", false},
      {"192.0.2.7", "192.0.2.7", true},  // one address alone
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.200", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"::1", "::1", true},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + std::string(c.address));
    auto range = ParseCidr(c.range);
    // Every fixture range here must parse; ASSERT_TRUE ends the test at the first that does not.
    ASSERT_TRUE(range);
    EXPECT_EQ(range->Contains(c.address), c.inside);
  }
}

TEST(CidrTest, RefusesAnythingButAStrictRange) {
  // Each text breaks one rule, such as an empty or signed prefix, too many bits, a leading zero,
  // bits past the prefix, a shortened IPv4 address, blanks, a zone, brackets, a name or trailing
  // characters.
  for (std::string_view text :
       {"", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/8/8",
        "10.0.0.1/8", "010.0.0.0/8", "10.0.0/8", "10.0.0.0 /8", "10.0.0.0/ 8", "::/129",
        "2001:db8::1/32", "fe80::1%eth0", "[::1]", "localhost", "10.0.0.0/8x", "1.2.3.4/1000"}) {
    SCOPED_TRACE(text);
    auto range = ParseCidr(text);
    ASSERT_FALSE(range);
    // Every refusal message starts with "address range", from the refuse lambda in ParseCidr.
    EXPECT_NE(range.error().message().find("address range"), std::string::npos);
  }
}

TEST(AddressTest, IsLoopback) {
  for (std::string_view host : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopback(host)) << host;
  }
  for (std::string_view host : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::2", "localhost",
                                "[::1]", ""}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
}

TEST(AddressTest, NumericAddressWritesMappedIPv4AsIPv4) {
  // One sockaddr_in6 is reused; only its address changes between the mapped and the plain IPv6
  // case.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.1", &v6.sin6_addr), 1);
  EXPECT_EQ(NumericAddress(reinterpret_cast<sockaddr*>(&v6)), "192.0.2.1");
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
  EXPECT_EQ(NumericAddress(reinterpret_cast<sockaddr*>(&v6)), "2001:db8::1");
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "203.0.113.4", &v4.sin_addr), 1);
  EXPECT_EQ(NumericAddress(reinterpret_cast<sockaddr*>(&v4)), "203.0.113.4");
}

TEST(AddressTest, CallerAddressBelievesOnlyTrustedProxies) {
  // 2001:db8:1::9 lies outside 2001:db8::/64, so in the cases below it is an untrusted client, not
  // a proxy.
  const std::vector<Cidr> proxies = Ranges({"10.0.0.0/8", "2001:db8::/64"});
  struct Case {
    std::string_view peer;
    std::string_view forwardedFor;
    std::string_view want;
  };
  const Case cases[] = {
      // An untrusted peer is the caller, whatever it claims.
      {"198.51.100.1", "203.0.113.5", "198.51.100.1"},
      {"10.0.0.2", "", "10.0.0.2"},
      {"10.0.0.2", "203.0.113.5", "203.0.113.5"},
      // The rightmost entry that is not a trusted proxy; those left of it may be forged.
      {"10.0.0.2", "192.0.2.66, 203.0.113.5, 10.9.9.9", "203.0.113.5"},
      {"10.0.0.2", "192.0.2.66,203.0.113.5", "203.0.113.5"},
      {"10.0.0.2", " 203.0.113.5 ,\t10.1.1.1 ", "203.0.113.5"},
      // Every entry a trusted proxy: the one furthest from us.
      {"10.0.0.2", "10.1.1.1, 10.2.2.2", "10.1.1.1"},
      {"10.0.0.2", "::ffff:203.0.113.5", "203.0.113.5"},
      {"2001:db8::5", "2001:db8:1::9", "2001:db8:1::9"},
      // An entry that is no address is not believed.
      {"10.0.0.2", "203.0.113.5, unknown", "10.0.0.2"},
      {"10.0.0.2", "203.0.113.5, ", "10.0.0.2"},
      {"10.0.0.2", "[2001:db8:1::9]", "10.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + std::string(c.forwardedFor));
    EXPECT_EQ(CallerAddress(c.peer, c.forwardedFor, proxies), c.want);
  }
}

}  // namespace
}  // namespace tessra::server::http
