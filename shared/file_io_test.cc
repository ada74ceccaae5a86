/*
 * Tests the size limits of the reads on sparse files, /dev/zero and pipes. It also tests that
 * WriteAll completes large and partial writes and reports the system's reason alone. Each pipe
 * test runs one end in a second thread, because a pipe holds less than these transfers.
 */
#include "shared/file_io.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "shared/unique_fd.h"

namespace tessra::shared {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A sparse file of `size` zero bytes, removed at the end of the scope.
class SizedFile {
 public:
  explicit SizedFile(off_t size) {
    UniqueFd fd(mkstemp(path_));
    // ftruncate extends the empty temporary file to `size` zero bytes without writing them, and
    // any failure aborts the whole test run.
    if (!fd || ftruncate(fd.get(), size) != 0) std::abort();
  }
  ~SizedFile() { unlink(path_); }
  std::string path() const { return path_; }

 private:
  // mkstemp replaces the X's in place, so the name must be a writable array, and it is kept for
  // the unlink.
  char path_[32] = "/tmp/tessra-read-XXXXXX";
};

TEST(ReadFileTest, SizeLimitCountsBytesAndNamesTheFile) {
  struct Case {
    off_t size;
    std::optional<size_t> max_mib;
    bool fits;
  };
  // The limit is inclusive: exactly 16 MiB fits a limit of 16 and one byte more fails, no limit
  // reads any size, and an empty file fits.
  for (const Case& c : {Case{16 * kMiB, 16, true}, Case{16 * kMiB + 1, 16, false},
                        Case{16 * kMiB + 1, std::nullopt, true}, Case{kMiB + 1, 1, false},
                        Case{0, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes");
    SizedFile file(c.size);
    auto read = ReadFile(file.path(), c.max_mib);
    auto if_exists = ReadFileIfExists(file.path(), c.max_mib);
    if (c.fits) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->size(), static_cast<size_t>(c.size));
      ASSERT_TRUE(if_exists && *if_exists);
      EXPECT_EQ((*if_exists)->size(), static_cast<size_t>(c.size));
    } else {
      // Both functions wrap ReadAll's failure with "read <path>", so their messages are identical.
      const std::string want = "read " + file.path() + ": file larger than " +
                               std::to_string(*c.max_mib) + " MiB";
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), want);
      ASSERT_FALSE(if_exists);
      EXPECT_EQ(if_exists.error().message(), want);
    }
  }
}

TEST(ReadFileTest, EndlessFileFailsAtTheLimit) {
  // /dev/zero never reaches end of file, so only the limit can end this read.
  auto read = ReadFile("/dev/zero", 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read /dev/zero: file larger than 1 MiB");
}

// A pipe reports no size and arrives in pieces: what fits is read whole, what does not fails.
TEST(ReadAllTest, PipeWithinAndBeyondTheLimit) {
  for (const size_t size : {size_t{0}, kMiB, kMiB + 1}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    std::thread writer([&] {
      IgnoreError(WriteAll(write_end.get(), std::string(size, 'x')));
      // Closing the write end gives the reader end of file.
      write_end.reset();
    });
    auto read = ReadAll(read_end.get(), 1);
    char rest[65536];  // lets a writer still blocked on the full pipe finish
    while (::read(read_end.get(), rest, sizeof rest) > 0) {
    }
    writer.join();
    // Exactly 1 MiB fits a limit of 1. One byte more fails with ReadAll's message, which carries
    // no path.
    if (size <= kMiB) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, std::string(size, 'x'));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "file larger than 1 MiB");
    }
  }
}

TEST(WriteAllTest, WritesMoreThanAPipeHoldsAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::string bytes(1 << 20, '\0');
  // The multiples of 7 vary the bytes, so a chunk lost, repeated or reordered shows in the
  // comparison.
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
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the process.
  sighandler_t saved_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // With a 10-byte limit, the 16-byte write stores 10 bytes, and the second write, for the
  // remaining 6, fails.
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = WriteAll(fd.get(), "0123456789abcdef");
  // The limit and handler are restored before any assertion, because a failed ASSERT returns at
  // once and would leave them in place.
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
  // Writing to a pipe's read end fails with EBADF, and the message has no operation or path before
  // it.
  auto written = WriteAll(read_end.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Bad file descriptor");
  // Empty input never enters the loop and succeeds.
  EXPECT_TRUE(WriteAll(write_end.get(), ""));
}

}  // namespace
}  // namespace tessra::shared
