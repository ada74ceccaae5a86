/*
 * Runs one test through the process-wide keyring connection while ScopedEnv changes
 * DBUS_SESSION_BUS_ADDRESS, first to a missing socket, then to a malformed address, then to a
 * private bus. No failed connection is kept, so each later value takes effect on the next call.
 * Against a real keyring on that bus, the test stores, reads, cross-checks with secret-tool and
 * deletes one token.
 */
#include "cli/internal/keyring/keyring.h"

#include <gtest/gtest.h>

#include "tests/support/keyring_peers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tessra::keyring {
namespace {

using test_support::PrivateBus;
using test_support::RealKeyring;
using test_support::ScopedEnv;
using test_support::TempDir;

// The process keeps one connection, so the whole life of it is one test: failures while no
// bus can be reached (they are not remembered), then the real keyring.
TEST(KeyringTest, StoreOperationsOnTheSessionBus) {
  TempDir dir;
  ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/none");
  const std::string not_logged_in =
      "not logged in to project \"we\\\"b\" \u2014 run: tessra login --project we\"b --key "
      "<setup-key>";
  // GetRefreshToken hides every cause behind "not logged in". In the message the project name is
  // quoted with its '"' escaped, while the command hint repeats it raw.
  auto token = GetRefreshToken("we\"b");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), not_logged_in);
  auto stored = SetRefreshToken("we\"b", "t");
  ASSERT_FALSE(stored);
  // Unlike GetRefreshToken, SetRefreshToken passes the connection error through unchanged.
  EXPECT_EQ(stored.error().message(),
            "dial unix " + dir.path() + "/none: connect: No such file or directory");
  // This nested ScopedEnv overrides the missing-socket value, so the parse error of the only entry
  // is what DeleteRefreshToken reports.
  ScopedEnv malformed("DBUS_SESSION_BUS_ADDRESS", "unix:path=/a,abstract=b");
  EXPECT_EQ(DeleteRefreshToken("we\"b").error().message(),
            "dbus: invalid address (both path and abstract set)");

  PrivateBus bus;
  RealKeyring keyring(bus);
  ScopedEnv reachable("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ASSERT_TRUE(SetRefreshToken("we\"b", "refresh-1"));
  EXPECT_EQ(GetRefreshToken("we\"b").value_or("missing"), "refresh-1");
  // secret-tool finds the item by service=tessra and username set to the project, the same
  // attributes the store writes.
  EXPECT_EQ(keyring.SecretTool({"lookup", "service", "tessra", "username", "we\"b"}).out,
            "refresh-1");
  ASSERT_TRUE(DeleteRefreshToken("we\"b"));
  token = GetRefreshToken("we\"b");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), not_logged_in);
  // A second delete fails because no item matches any more.
  EXPECT_FALSE(DeleteRefreshToken("we\"b"));
}

}  // namespace
}  // namespace tessra::keyring
