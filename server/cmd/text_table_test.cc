/*
 * Checks FormatTable's layout: each column padded to its widest cell, two spaces between columns,
 * no trailing padding, and only the header line when there are no rows.
 */
#include "server/cmd/text_table.h"

#include <gtest/gtest.h>

namespace tessra::server::cmd {
namespace {

TEST(TextTable, ColumnsTakeTheirWidestCellAndLinesEndWithoutPadding) {
  // The ID column is 9 wide from "dev_22222", so "ID" is followed by 7 padding spaces and then 2
  // separating spaces before "ROLE".
  EXPECT_EQ(FormatTable({"ID", "ROLE", "NAME"},
                        {{"dev_1", "readonly", "\"a\""}, {"dev_22222", "admin", "\"\""}}),
            "ID         ROLE      NAME\n"
            "dev_1      readonly  \"a\"\n"
            "dev_22222  admin     \"\"\n");
  EXPECT_EQ(FormatTable({"ID", "LAST USED"}, {}), "ID  LAST USED\n") << "no rows: the header";
}

}  // namespace
}  // namespace tessra::server::cmd
