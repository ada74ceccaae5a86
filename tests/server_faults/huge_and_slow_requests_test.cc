// Requests too large or too slow, against dev (the HTTP layer is the one serve uses): refused
// without buffering them, and whatever a client leaves half done, the server goes on serving
// others without growing.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

// A sanitized server keeps freed memory in quarantine for a while: its resident size says
// nothing about what the server holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeansSomething = false;
#else
constexpr bool kResidentSizeMeansSomething = true;
#endif

// The resident size of process `pid` in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class HugeAndSlowRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RunningServer({"dev"});
    token_ = server_->EnrollDevice("slow", "admin").access_token;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::string Headers() const { return fmt::format("Authorization: Bearer {}\r\n", token_); }

  // The server still answers a small write and reads it back.
  void ExpectServing(const std::string& name) {
    const std::string path = "/v1/projects/slow/secrets/" + name;
    auto put = server_->Call("PUT", path, token_, R"({"value":"small"})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 204) << put->body;
    auto get = server_->Call("GET", path, token_);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200) << get->body;
  }

  static inline RunningServer* server_ = nullptr;
  static inline std::string token_;
};

TEST_F(HugeAndSlowRequestsTest, AContentLengthOverTheLimitIs413BeforeTheBodyIsSent) {
  auto client = server_->Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(fmt::format(
      "PUT /v1/projects/slow/secrets/HUGE HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n",
      Headers(), kMiB + 1)));
  auto answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  EXPECT_TRUE(ErrorText(answer->body)) << answer->body;
  EXPECT_TRUE(client->ClosedByPeer());
  auto absent = server_->Call("GET", "/v1/projects/slow/secrets/HUGE", token_);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
}

// A chunked body has no length to judge in advance: the server stops taking it at the limit. It
// either answers 413 or ends the connection, and stores nothing.
TEST_F(HugeAndSlowRequestsTest, AChunkedBodyGrowingPastTheLimitIsNotTaken) {
  auto client = server_->Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(fmt::format(
      "PUT /v1/projects/slow/secrets/CHUNKED HTTP/1.1\r\nHost: x\r\n{}"
      "Transfer-Encoding: chunked\r\n\r\n",
      Headers())));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'c'));
  size_t sent = 0;
  while (sent < 2 * kMiB && client->Send(chunk)) sent += 64 * 1024;
  if (sent == 2 * kMiB) client->Send("0\r\n\r\n");
  if (auto answer = client->Read()) {
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(ErrorText(answer->body)) << answer->body;
  }
  EXPECT_TRUE(client->ClosedByPeer());
  auto absent = server_->Call("GET", "/v1/projects/slow/secrets/CHUNKED", token_);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
  ExpectServing("AFTER_CHUNKED");
}

// Each abandoned body held a place in the cap on buffered bodies while it lasted: if one were
// never given back, writes would soon be refused as busy, and the process would grow.
// Disabled: with libmicrohttpd 0.9.75 a connection whose client left after half of a large body
// stays open (CLOSE-WAIT) until the idle timeout, holding its place, so 64 such clients refuse
// every write with 503 for up to a minute.
TEST_F(HugeAndSlowRequestsTest, ClientsLeavingHalfABodyBehindCostNothingLasting) {
  const std::string head = fmt::format(
      "PUT /v1/projects/slow/secrets/HALF HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n",
      Headers(), kMiB);
  const std::string half = R"({"value":")" + std::string(kMiB / 2, 'h');
  auto leaveHalfBodies = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto client = server_->Connect();
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->Send(head + half));
    }
  };
  leaveHalfBodies(20);
  ExpectServing("WARM");
  const long before = ResidentKiB(server_->process().pid());
  // 200 half bodies of 1 MiB each: three times the default cap of 64 MiB held at once.
  leaveHalfBodies(200);
  ExpectServing("AFTER_HALVES");
  ASSERT_GT(before, 0);
  // The bodies in flight may take their room for a moment (the server reads them side by
  // side); what matters is that none of it stays.
  if (kResidentSizeMeansSomething) {
    long after = ResidentKiB(server_->process().pid());
    for (int i = 0; i < 100 && after - before >= 32 * 1024; ++i) {
      std::this_thread::sleep_for(50ms);
      after = ResidentKiB(server_->process().pid());
    }
    EXPECT_LT(after - before, 32 * 1024) << "resident " << before << " KiB -> " << after << " KiB";
  }
  auto absent = server_->Call("GET", "/v1/projects/slow/secrets/HALF", token_);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
}

// There is no flag for the time a new connection has to send its request; it is 10 s.
TEST_F(HugeAndSlowRequestsTest, AConnectionThatSendsNothingIsClosed) {
  auto client = server_->Connect();
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->ClosedByPeer());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 60s) << "closed only by the idle timeout";
  ExpectServing("AFTER_SILENCE");
}

}  // namespace
}  // namespace tessra::test_support
