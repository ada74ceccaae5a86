/*
 * Checks which addresses share a group, then drives AbuseLimiter through a FakeClock whose time
 * each test moves by hand, so windows and locks can be traced to the second.
 */
#include "server/service/abuse_limiter.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tessra::server::service {
namespace {

using std::chrono::seconds;

// The clock it hands out reads this object, so each test declares it before the limiter, which
// keeps it alive for the limiter's whole life.
struct FakeClock {
  std::chrono::system_clock::time_point now{seconds(1'000'000)};
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(AddressGroup, GroupsIpv6By64AndIpv4ByAddress) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1%eth0", "2001:db8:1:2::2", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"not an address", "not an address", true},
      {"not an address", "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressGroup(c.a) == AddressGroup(c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(AbuseLimiter, LocksAfterMoreThanNFailuresWithinTheWindow) {
  FakeClock time;
  AbuseLimiter limiter({.maxFailures = 3, .window = seconds(60), .clock = time.clock()});
  for (int i = 0; i < 3; ++i) limiter.RecordFailure("192.0.2.1");
  EXPECT_FALSE(limiter.LockedFor("192.0.2.1")) << "N failures are allowed";
  time.now += seconds(10);
  limiter.RecordFailure("192.0.2.1");
  // The fourth failure, at 10 seconds, exceeds 3 and locks until 70 seconds, which is 60 from now.
  EXPECT_EQ(limiter.LockedFor("192.0.2.1"), seconds(60));
  EXPECT_FALSE(limiter.LockedFor("192.0.2.2")) << "another address";

  time.now += seconds(59);
  EXPECT_EQ(limiter.LockedFor("192.0.2.1"), seconds(1));
  limiter.RecordFailure("192.0.2.1");  // failures while locked do not extend the lock
  time.now += seconds(1);
  // At 70 seconds the lock has run out; the failure at 69 seconds was not counted.
  EXPECT_FALSE(limiter.LockedFor("192.0.2.1"));

  // After the lock, counting starts afresh.
  for (int i = 0; i < 3; ++i) limiter.RecordFailure("192.0.2.1");
  // The first of these resets the entry because its lock is set, so they count 1 to 3 and never
  // above.
  EXPECT_FALSE(limiter.LockedFor("192.0.2.1"));
}

TEST(AbuseLimiter, FailuresSpreadBeyondTheWindowNeverLock) {
  FakeClock time;
  AbuseLimiter limiter({.maxFailures = 3, .window = seconds(60), .clock = time.clock()});
  // Failures at 0, 20 and 40 seconds count to 3; the one at 60 starts a new window, so the count
  // never passes 3.
  for (int i = 0; i < 20; ++i) {
    limiter.RecordFailure("2001:db8::1");
    time.now += seconds(20);
  }
  EXPECT_FALSE(limiter.LockedFor("2001:db8::1"));
}

TEST(AbuseLimiter, AddressesOfOne64ShareTheirCount) {
  FakeClock time;
  AbuseLimiter limiter({.maxFailures = 3, .window = seconds(60), .clock = time.clock()});
  // Four addresses in one /64 make four failures of one group, which exceeds 3.
  for (int i = 1; i <= 4; ++i) limiter.RecordFailure(fmt::format("2001:db8:0:7::{}", i));
  EXPECT_TRUE(limiter.LockedFor("2001:db8:0:7::abcd"));
  EXPECT_FALSE(limiter.LockedFor("2001:db8:0:8::1"));
}

TEST(AbuseLimiter, TheTableIsBoundedAndForgetsTheLeastRecent) {
  FakeClock time;
  AbuseLimiter limiter(
      {.maxFailures = 1, .window = seconds(60), .capacity = 3, .clock = time.clock()});
  // With maxFailures 1, the second failure of .1 and of .2 locks each; after .3 the recency order
  // runs .3, .2, .1.
  for (std::string_view address : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2"}) {
    limiter.RecordFailure(address);
  }
  limiter.RecordFailure("192.0.2.3");
  limiter.RecordFailure("192.0.2.1");  // .1 is now the most recent, .2 the least
  // The table holds 3, so .4 evicts .2, the least recent; .1 stays locked because the clock has
  // not moved.
  limiter.RecordFailure("192.0.2.4");
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_TRUE(limiter.LockedFor("192.0.2.1"));
  EXPECT_FALSE(limiter.LockedFor("192.0.2.2")) << "forgotten";
}

}  // namespace
}  // namespace tessra::server::service
