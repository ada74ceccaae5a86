/*
 * Table test of ParseDuration with bounds 0 ms to 48 h, covering each suffix, bare units,
 * malformed text, the maximum and a count too large to read.
 */
#include "server/cmd/durations.h"

#include <gtest/gtest.h>

namespace tessra::server::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, UnitsAndBounds) {
  struct Case {
    std::string_view text;
    std::chrono::milliseconds bare;
    std::optional<std::chrono::milliseconds> want;
  };
  // "2d" is exactly 48h and passes, "3d" is over it, and the 20-digit hour count overflows long
  // long.
  const Case cases[] = {
      {"90", 1s, 90s},      {"90s", 1s, 90s},   {"15m", 1s, 15min}, {"1h", 1s, 1h},
      {"2d", 1s, 48h},      {"20ms", 1s, 20ms}, {"20", 1ms, 20ms},  {"0", 1ms, 0ms},
      {"", 1s, {}},         {"s", 1s, {}},      {"-1s", 1s, {}},    {"1x", 1s, {}},
      {"1.5s", 1s, {}},     {" 1s", 1s, {}},    {"3d", 1s, {}},  // beyond the maximum
      {"99999999999999999999h", 1s, {}},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration("ttl", c.text, c.bare, 0ms, 48h);
    if (c.want) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.want) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_TRUE(parsed.error().message().starts_with("--ttl wants a duration")) << c.text;
    }
  }
  // With a minimum of 1s, "0" is refused by the lower bound.
  EXPECT_FALSE(ParseDuration("ttl", "0", 1s, 1s, 48h));  // below the minimum
}

}  // namespace
}  // namespace tessra::server::cmd
