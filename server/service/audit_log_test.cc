/*
 * Tests of the audit line's exact text and JSON validity, of request ids drawn on several threads,
 * and of AuditLog on a real file: whole lines from concurrent writers, a short write taken back
 * under a lowered file size limit, a failing device, a reopen after a rename while a writer runs,
 * and the no-log and folder targets. Each file test works in its own temporary directory, so tests
 * share no file.
 */
#include "server/service/audit_log.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/text.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::service {
namespace {

using nlohmann::json;

// One fixed record that every test builds on. Only the secret can vary, so a test can make a line
// of another length while the other fields stay the same.
AuditRecord Sample(std::string_view secret = "DB_PASSWORD") {
  return AuditRecord{.time = std::chrono::system_clock::time_point(
                         std::chrono::milliseconds(1'781'468'245'042)),
                     .id = "k3q7zm2xa5bd6wfe",
                     .phase = "done",
                     .action = "get-secret",
                     .project = "demo",
                     .actor = "dev_abc",
                     .secret = secret,
                     .status = 200,
                     .remote = "2001:db8::1"};
}

// The expected text is written out in full. The line's start never changes across cases: the id is
// a plain word, so it goes in unescaped.
TEST(AuditLine, IsOneJsonObjectOnOneLine) {
  constexpr std::string_view kHead =
      R"({"time":"2026-06-14T20:17:25.042Z","id":"k3q7zm2xa5bd6wfe",)";
  struct Case {
    std::string_view name;
    std::string_view phase;
    std::string_view target;
    int status;
    std::string_view rest;  // after the id
  };
  // The cases pin the field rules. A begin line drops "status", even with a target. "target" sits
  // between "secret" and "status". A done line keeps a status of 0.
  const Case cases[] = {
      {"done", "done", "", 200,
       R"("phase":"done","action":"get-secret","project":"demo","actor":"dev_abc",)"
       R"("secret":"DB_PASSWORD","status":200,"remote":"2001:db8::1"})"},
      {"begin has no status", "begin", "", 0,
       R"("phase":"begin","action":"get-secret","project":"demo","actor":"dev_abc",)"
       R"("secret":"DB_PASSWORD","remote":"2001:db8::1"})"},
      {"target after the secret", "done", "key_1", 204,
       R"("phase":"done","action":"get-secret","project":"demo","actor":"dev_abc",)"
       R"("secret":"DB_PASSWORD","target":"key_1","status":204,"remote":"2001:db8::1"})"},
      // A command that succeeded: its exit status is a status like any other.
      {"done with status 0", "done", "", 0,
       R"("phase":"done","action":"get-secret","project":"demo","actor":"dev_abc",)"
       R"("secret":"DB_PASSWORD","status":0,"remote":"2001:db8::1"})"},
      {"begin with a target", "begin", "dev_9", 0,
       R"("phase":"begin","action":"get-secret","project":"demo","actor":"dev_abc",)"
       R"("secret":"DB_PASSWORD","target":"dev_9","remote":"2001:db8::1"})"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since every case runs through the same EXPECT_EQ.
    SCOPED_TRACE(c.name);
    AuditRecord record = Sample();
    record.phase = c.phase;
    record.target = c.target;
    record.status = c.status;
    EXPECT_EQ(FormatAuditLine(record), std::string(kHead) + std::string(c.rest) + "\n");
  }
}

TEST(AuditLine, NamesOfAnyBytesKeepTheLineValid) {
  // The length is given explicitly because the NUL in the middle would otherwise end the literal
  // early. The bytes mix a line feed, a quote, a backslash, a NUL, a byte that is not UTF-8, a
  // two-byte sequence, DEL and a tab.
  const std::string odd("a\nb\"c\\\0\xff\xc3\xa9\x7f\t", 12);
  // What the parser gives back: the same bytes, except that the one invalid byte comes back as
  // three. That is why it is 14 bytes against 12.
  const std::string decoded("a\nb\"c\\\0\xef\xbf\xbd\xc3\xa9\x7f\t", 14);
  AuditRecord record = Sample(odd);
  record.id = odd;
  record.project = odd;
  record.actor = odd;
  record.target = odd;
  record.remote = odd;
  std::string line = FormatAuditLine(record);
  // The only line feed is the terminating one, so the raw newline in each field was escaped.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  // With exceptions off, a parse error yields a discarded value instead of throwing, and the
  // assertion prints the line.
  json parsed = json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << line;
  for (const char* field : {"id", "project", "actor", "secret", "target", "remote"}) {
    EXPECT_EQ(parsed[field], decoded) << field;
  }
}

// There are 4 threads and 20000 ids each, so 80000 ids in all. A pool of 32 ids means 625 refills
// per thread, which exercises the refill path many times.
TEST(RequestId, IsSixteenCharactersOfOneAlphabetAndNeverRepeats) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20'000;  // many refills of each thread's pool
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      // The id becomes a std::string through RequestId's conversion to string_view, copying its 16
      // characters.
      for (int i = 0; i < kEach; ++i) drawn[t].emplace_back(NewRequestId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  std::set<char> used;
  for (const auto& ids : drawn) {
    for (const std::string& id : ids) {
      ASSERT_EQ(id.size(), 16u);
      for (char c : id) {
        ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
        used.insert(c);
      }
      distinct.insert(id);
    }
  }
  // Any repeat among 80000 ids of 80 random bits would point to reused pool bytes rather than
  // chance.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(used.size(), 32u);  // every character turns up: the whole byte range is mapped
}

// Four threads write 200 lines each, 800 in all. Each line read back must equal one formatted
// line, so interleaved or torn appends would show.
TEST(AuditLog, AppendsWholeLinesFromManyThreads) {
  test_support::TempDir dir;
  std::string path = dir.path() + "/audit.log";
  auto log = AuditLog::Open(path).value();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // ASSERT_TRUE inside the lambda returns only from the lambda; the failure is still recorded.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(log->Write(Sample()));
    });
  }
  for (auto& writer : writers) writer.join();
  std::string text = test_support::ReadFile(path);
  auto lines = shared::SplitLines(text);
  EXPECT_EQ(lines.size(), 800u);
  for (std::string_view line : lines) EXPECT_EQ(std::string(line) + "\n", FormatAuditLine(Sample()));
  // A file Open created gets mode 0600.
  EXPECT_EQ(test_support::ModeOf(path), 0600u);
}

// Lowers this process's file size limit for its lifetime, with SIGXFSZ ignored: a write that
// crosses the limit then stores the part below it and returns short, as on a full disk.
class FileSizeLimit {
 public:
  // Without ignoring SIGXFSZ, a write past the limit would kill the test process instead of
  // returning short.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    // Only the soft limit is lowered, which needs no privilege. ok_ lets the test stop instead of
    // running without a limit.
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
  bool ok_ = false;
};

// The limit is 3*size + size/2. Three lines fit. The fourth stores size/2 bytes and is cut back to
// 3*size. The file then ends at 3*size again, so the fifth write also stores exactly size/2. That
// is why both failures report the same count.
TEST(AuditLog, AShortWriteLeavesNoPartOfItsLine) {
  test_support::TempDir dir;
  std::string path = dir.path() + "/audit.log";
  auto log = AuditLog::Open(path).value();
  const size_t size = FormatAuditLine(Sample()).size();
  {
    // Room for three lines and half of a fourth.
    FileSizeLimit limit(3 * size + size / 2);
    ASSERT_TRUE(limit.ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->Write(Sample()));
    for (int i = 0; i < 2; ++i) {
      auto written = log->Write(Sample());
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().message().find(fmt::format("only {} of {} bytes fitted",
                                                           size / 2, size)),
                std::string::npos)
          << written.error().message();
    }
    EXPECT_EQ(log->failures(), 2u);
    // Both half lines were taken back, leaving exactly three whole lines.
    EXPECT_EQ(test_support::ReadFile(path).size(), 3 * size);
  }
  // With room again, lines follow the last whole one.
  AuditRecord longer = Sample("a-longer-name-than-before");
  // After the limit is restored, two lines of another length follow. Every one of the five lines
  // must parse, so no remnant of a half line is left between them.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(log->Write(longer));
  const std::string text = test_support::ReadFile(path);
  auto lines = shared::SplitLines(text);
  ASSERT_EQ(lines.size(), 5u);
  for (std::string_view line : lines) {
    json parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << line;
  }
  EXPECT_EQ(log->failures(), 2u);
}

TEST(AuditLog, AFailedWriteIsReportedAndCounted) {
  // Writes to /dev/full fail outright with ENOSPC. This takes the written < 0 path, and the error
  // text carries the system's message.
  auto log = AuditLog::Open("/dev/full").value();
  auto written = log->Write(Sample());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("No space left on device"), std::string::npos)
      << written.error().message();
  EXPECT_EQ(log->failures(), 1u);
}

// After the rename, the writer keeps appending through the old descriptor to the renamed file.
// When Reopen swaps the descriptor, later lines go to the new file under the old name.
TEST(AuditLog, ReopenFollowsTheNameWhileWritersWrite) {
  test_support::TempDir dir;
  std::string path = dir.path() + "/audit.log";
  auto log = AuditLog::Open(path).value();
  ASSERT_TRUE(log->Write(Sample()));
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);

  std::atomic<bool> stop{false};
  // Starts at 1 to count the line written before the rename.
  std::atomic<int> written{1};
  std::thread writer([&] {
    while (!stop) {
      ASSERT_TRUE(log->Write(Sample()));
      ++written;
    }
  });
  ASSERT_TRUE(log->Reopen());
  while (written < 50) std::this_thread::yield();
  stop = true;
  writer.join();
  ASSERT_TRUE(log->Write(Sample()));

  auto before = shared::SplitLines(test_support::ReadFile(path + ".1")).size();
  auto after = shared::SplitLines(test_support::ReadFile(path)).size();
  EXPECT_GE(before, 1u);
  EXPECT_GE(after, 1u);
  // Each successful write lands in exactly one of the two files. The extra 1 is the final write
  // after the join.
  EXPECT_EQ(before + after, static_cast<std::size_t>(written) + 1);
}

// An empty target gives a log whose Write and Reopen succeed and do nothing. Opening a directory
// for writing fails, and the error names the path.
TEST(AuditLog, NoTargetWritesNothingAndOpeningAFolderFails) {
  auto none = AuditLog::Open("").value();
  EXPECT_TRUE(none->Write(Sample()));
  EXPECT_TRUE(none->Reopen());
  test_support::TempDir dir;
  auto folder = AuditLog::Open(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find(dir.path()), std::string::npos);
}

}  // namespace
}  // namespace tessra::server::service
