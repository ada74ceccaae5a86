/*
 * Tests PendingMigrations on a three-step list: the steps it returns for applied values 0, 1 and
 * 3, and its errors for a newer database, a gap in the numbering and a negative number.
 */
#include "server/storage/migration.h"

#include <gtest/gtest.h>

#include <array>

namespace tessra::server::storage {
namespace {

constexpr std::array<Migration, 3> kSteps{{{1, "a"}, {2, "b"}, {3, "c"}}};

TEST(PendingMigrations, StepsAfterTheAppliedOne) {
  struct Case {
    int applied;
    std::size_t first, count;
  };
  // Each case gives `applied`, the index in kSteps of the first pending step, and how many steps
  // remain; in the last case none remain, so front() is not read.
  for (const Case& c : {Case{0, 0, 3}, Case{1, 1, 2}, Case{3, 3, 0}}) {
    Result<std::span<const Migration>> pending = PendingMigrations(kSteps, c.applied, "db");
    ASSERT_TRUE(pending.has_value()) << pending.error().message();
    EXPECT_EQ(pending->size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(pending->front().number, kSteps[c.first].number);
    }
  }
}

TEST(PendingMigrations, RefusesNewerDatabasesAndBadLists) {
  Result<std::span<const Migration>> newer =
      PendingMigrations(kSteps, 5, "the database in /data");
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().message(),
            "the database in /data was made by a newer tessra-server (schema 5, this program "
            "knows up to 3)");

  // Index 1 holds number 3 instead of 2, so the error names step 3.
  constexpr std::array<Migration, 2> gap{{{1, "a"}, {3, "c"}}};
  Result<std::span<const Migration>> bad = PendingMigrations(gap, 0, "db");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "schema step 3 is out of order");
  EXPECT_FALSE(PendingMigrations(kSteps, -1, "db").has_value());
}

}  // namespace
}  // namespace tessra::server::storage
