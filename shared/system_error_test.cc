#include "shared/system_error.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace tessra::shared {
namespace {

TEST(SystemErrorTest, TheSystemsTextAlone) {
  EXPECT_EQ(SystemError(ENOENT).message(), "No such file or directory");
  EXPECT_EQ(SystemError(EACCES).message(), "Permission denied");
  // The same text strerror gives in the C locale, for values it has no text for too.
  EXPECT_EQ(SystemError(9999).message(), "Unknown error 9999");
  EXPECT_EQ(SystemError(9999).message(), strerror(9999));
}

TEST(SystemErrorTest, OperationAndPathBeforeTheText) {
  const Error error = SystemError("open", "tessra.yaml", ENOENT);
  EXPECT_EQ(error.message(), "open tessra.yaml: No such file or directory");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), "No such file or directory");
}

}  // namespace
}  // namespace tessra::shared
