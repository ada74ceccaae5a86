#include "shared/file_io.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "shared/unique_fd.h"

namespace tessra::shared {
namespace {

TEST(WriteAllTest, WritesMoreThanAPipeHoldsAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  Result<std::string> received;
  std::thread reader([&] { received = ReadAll(read_end.get()); });
  EXPECT_TRUE(WriteAll(write_end.get(), bytes));
  write_end.reset();
  reader.join();
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == bytes);
}

// A file size limit makes the kernel accept part of a write and refuse the rest: the loop must
// go on after the partial write and report the refusal.
TEST(WriteAllTest, GoesOnAfterAPartialWriteAndReportsTheFailure) {
  char path[] = "/tmp/tessra-write-all-XXXXXX";
  UniqueFd fd(mkstemp(path));
  ASSERT_TRUE(fd);
  unlink(path);

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t saved_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = WriteAll(fd.get(), "0123456789abcdef");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "File too large");
  char back[32];
  EXPECT_EQ(pread(fd.get(), back, sizeof back, 0), 10);
  EXPECT_EQ(std::string(back, 10), "0123456789");
}

TEST(WriteAllTest, FailureIsTheSystemsReasonAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto written = WriteAll(read_end.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Bad file descriptor");
  EXPECT_TRUE(WriteAll(write_end.get(), ""));
}

}  // namespace
}  // namespace tessra::shared
