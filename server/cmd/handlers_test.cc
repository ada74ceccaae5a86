/*
 * Every command in the command table must resolve to a handler, and an unknown name must resolve
 * to null.
 */
#include "server/cmd/handlers.h"

#include <gtest/gtest.h>

#include "server/cmd/command.h"

namespace tessra::server::cmd {
namespace {

TEST(Handlers, EveryCommandOfTheTableHasOne) {
  for (const Command& command : Commands()) {
    EXPECT_NE(HandlerOf(command.name), nullptr) << command.name;
  }
  EXPECT_EQ(HandlerOf("no-such-command"), nullptr);
}

}  // namespace
}  // namespace tessra::server::cmd
