#include "server/service/audit_log.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/text.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::service {
namespace {

using nlohmann::json;

AuditRecord Sample(std::string_view secret = "DB_PASSWORD") {
  return AuditRecord{.time = std::chrono::system_clock::time_point(
                         std::chrono::milliseconds(1'781'468'245'042)),
                     .action = "get-secret",
                     .project = "demo",
                     .actor = "dev_abc",
                     .secret = secret,
                     .status = 200,
                     .remote = "2001:db8::1"};
}

TEST(AuditLine, IsOneJsonObjectOnOneLine) {
  std::string line = FormatAuditLine(Sample());
  EXPECT_EQ(line,
            "{\"time\":\"2026-06-14T20:17:25.042Z\",\"action\":\"get-secret\",\"project\":\"demo\","
            "\"actor\":\"dev_abc\",\"secret\":\"DB_PASSWORD\",\"status\":200,\"remote\":"
            "\"2001:db8::1\"}\n");
  AuditRecord revocation = Sample();
  revocation.target = "key_1";
  EXPECT_NE(FormatAuditLine(revocation).find(R"("secret":"DB_PASSWORD","target":"key_1","status")"),
            std::string::npos);
}

TEST(AuditLine, NamesOfAnyBytesKeepTheLineValid) {
  std::string odd("a\nb\"c\\\0\xff\xc3\xa9", 10);
  std::string line = FormatAuditLine(Sample(odd));
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  json parsed = json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << line;
  EXPECT_EQ(parsed["secret"], std::string("a\nb\"c\\\0\xef\xbf\xbd\xc3\xa9", 12));
}

TEST(AuditLog, AppendsWholeLinesFromManyThreads) {
  test_support::TempDir dir;
  std::string path = dir.path() + "/audit.log";
  auto log = AuditLog::Open(path).value();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(log->Write(Sample()));
    });
  }
  for (auto& writer : writers) writer.join();
  std::string text = test_support::ReadFile(path);
  auto lines = shared::SplitLines(text);
  EXPECT_EQ(lines.size(), 800u);
  for (std::string_view line : lines) EXPECT_EQ(std::string(line) + "\n", FormatAuditLine(Sample()));
  EXPECT_EQ(test_support::ModeOf(path), 0600u);
}

TEST(AuditLog, AFailedWriteIsReportedAndCounted) {
  auto log = AuditLog::Open("/dev/full").value();
  auto written = log->Write(Sample());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("No space left on device"), std::string::npos)
      << written.error().message();
  EXPECT_EQ(log->failures(), 1u);
}

TEST(AuditLog, ReopenFollowsTheNameWhileWritersWrite) {
  test_support::TempDir dir;
  std::string path = dir.path() + "/audit.log";
  auto log = AuditLog::Open(path).value();
  ASSERT_TRUE(log->Write(Sample()));
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);

  std::atomic<bool> stop{false};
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
  EXPECT_EQ(before + after, static_cast<std::size_t>(written) + 1);
}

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
