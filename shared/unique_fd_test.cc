#include "shared/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tessra::shared {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, owned by the test unless handed to an owner under test.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (IsOpen(fd)) close(fd);
    }
  }
  int fds[2];
};

TEST(UniqueFdTest, ClosesWhenDestroyedUnlessReleased) {
  Pipe p;
  { UniqueFd owned(p.fds[0]); }
  EXPECT_FALSE(IsOpen(p.fds[0]));

  int released;
  {
    UniqueFd owned(p.fds[1]);
    released = owned.release();
    EXPECT_EQ(owned.get(), -1);
    EXPECT_FALSE(owned);
  }
  EXPECT_EQ(released, p.fds[1]);
  EXPECT_TRUE(IsOpen(p.fds[1]));
}

TEST(UniqueFdTest, MovingHandsOverWithoutClosing) {
  Pipe p;
  UniqueFd first(p.fds[0]);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), p.fds[0]);
  { UniqueFd gone(std::move(first)); }  // an empty owner closes nothing
  EXPECT_TRUE(IsOpen(p.fds[0]));

  // Assigning over an owner closes what it held before.
  UniqueFd other(p.fds[1]);
  other = std::move(second);
  EXPECT_FALSE(IsOpen(p.fds[1]));
  EXPECT_EQ(other.get(), p.fds[0]);
  EXPECT_TRUE(IsOpen(p.fds[0]));

  other.reset();
  EXPECT_FALSE(IsOpen(p.fds[0]));
}

TEST(UniqueFdTest, CloseReportsTheSystemsReason) {
  Pipe p;
  UniqueFd owned(p.fds[0]);
  EXPECT_TRUE(owned.Close());
  EXPECT_FALSE(owned);
  EXPECT_FALSE(IsOpen(p.fds[0]));
  EXPECT_TRUE(owned.Close());  // nothing held: nothing to fail

  close(p.fds[1]);
  UniqueFd stale(p.fds[1]);
  auto closed = stale.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Bad file descriptor");
  EXPECT_FALSE(stale);
}

}  // namespace
}  // namespace tessra::shared
