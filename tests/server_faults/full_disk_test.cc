// serve on a data folder whose file system fills up: a write that finds no room is refused with
// 503 and not applied, reads go on, and once there is room again the next write succeeds without
// a restart. The audit log is kept on another file system, as it should be.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/tessra_server.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

// A small tmpfs mounted on a fresh folder for the test's lifetime.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    if (mount("tessra-faults", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") ==
        0) {
      mounted_ = true;
    } else {
      refusal_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string refusal_;
};

// Writes to `path` until the file system has no room left; returns what it wrote.
size_t FillUp(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(4096, 'x');
  size_t total = 0;
  while (true) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

std::string ValueBody(const std::string& value) { return nlohmann::json{{"value", value}}.dump(); }

TEST(FullDiskTest, AWriteWithoutRoomIs503AndTheNextOneWorksOnceThereIsRoom) {
  TempDir dir;
  TempDir elsewhere;
  const std::string mountPoint = dir.path() + "/small";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  SmallFileSystem fs(mountPoint);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.refusal();

  const std::string data = mountPoint + "/data";
  const std::string key = elsewhere.path() + "/root.key";
  const std::string audit = elsewhere.path() + "/audit.log";
  ASSERT_EQ(RunServer({"init", "--data", data, "--root-key-file", key}).status, 0);
  RunningServer server({"serve", "--data", data, "--root-key-file", key, "--listen",
                        "127.0.0.1:0", "--audit-log", audit});
  const std::string token = server.EnrollDevice("full", "admin").access_token;
  const std::string path = "/v1/projects/full/secrets/";
  auto before = server.Call("PUT", path + "BEFORE", token, ValueBody("kept"));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 204);

  const std::string filler = mountPoint + "/filler";
  ASSERT_GT(FillUp(filler), 0u);
  // Larger than any room the database's files may have kept from before.
  const std::string big(512 * 1024, 'v');
  auto refused = server.Call("PUT", path + "REFUSED", token, ValueBody(big));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->body;
  auto error = ErrorText(refused->body);
  ASSERT_TRUE(error) << refused->body;
  EXPECT_EQ(error->find('v' + std::string(16, 'v')), std::string::npos);

  // Reads are still served, and the refused write is nowhere.
  auto kept = server.Call("GET", path + "BEFORE", token);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(nlohmann::json::parse(kept->body).value("value", ""), "kept");
  auto absent = server.Call("GET", path + "REFUSED", token);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404) << absent->body;
  auto listed = server.Call("GET", path.substr(0, path.size() - 1), token);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body.find("REFUSED"), std::string::npos) << listed->body;

  // Room again: the same server takes the next write.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  auto after = server.Call("PUT", path + "AFTER", token, ValueBody(big));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 204) << after->body;
  auto read = server.Call("GET", path + "AFTER", token);
  ASSERT_TRUE(read);
  EXPECT_EQ(nlohmann::json::parse(read->body).value("value", ""), big);

  // Nothing half-written: after a restart exactly the answered writes are there.
  server.process().Signal(SIGTERM);
  ASSERT_EQ(server.process().Wait().status, 0);
  RunningServer again({"serve", "--data", data, "--root-key-file", key, "--listen",
                       "127.0.0.1:0", "--audit-log", audit});
  auto list = again.Call("GET", path.substr(0, path.size() - 1), token);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  std::vector<std::string> names;
  for (const auto& entry : nlohmann::json::parse(list->body)) names.push_back(entry["key"]);
  EXPECT_EQ(names, (std::vector<std::string>{"AFTER", "BEFORE"}));
  auto value = again.Call("GET", path + "AFTER", token);
  ASSERT_TRUE(value);
  EXPECT_EQ(nlohmann::json::parse(value->body).value("value", ""), big);
}

// The audit log's file system fills up: the line that finds only part of the room it needs is
// taken back, its request is refused, and once there is room again every line in the file is a
// whole JSON object and requests are served and logged as before.
TEST(FullDiskTest, AnAuditLineIsWholeOrAbsent) {
  TempDir dir;
  TempDir elsewhere;
  const std::string mountPoint = dir.path() + "/small";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  SmallFileSystem fs(mountPoint);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.refusal();

  const std::string data = elsewhere.path() + "/data";
  const std::string key = elsewhere.path() + "/root.key";
  const std::string audit = mountPoint + "/audit.log";
  ASSERT_EQ(RunServer({"init", "--data", data, "--root-key-file", key}).status, 0);
  RunningServer server({"serve", "--data", data, "--root-key-file", key, "--listen",
                        "127.0.0.1:0", "--audit-log", audit});
  const std::string token = server.EnrollDevice("log", "admin").access_token;
  const std::string path = "/v1/projects/log/secrets/";
  ASSERT_EQ(server.Call("PUT", path + "S", token, ValueBody("v"))->status, 204);

  // Full to the last byte: only the slack of the log's last page is left, which lines fill
  // until one finds less room than it needs.
  const std::string filler = mountPoint + "/filler";
  ASSERT_GT(FillUp(filler), 0u);
  int fd = open(filler.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  while (write(fd, "x", 1) == 1) {
  }
  close(fd);
  int refusedAt = -1;
  for (int i = 0; i < 200 && refusedAt < 0; ++i) {
    auto answer = server.Call("GET", path + "S", token);
    ASSERT_TRUE(answer);
    if (answer->status == 503) refusedAt = i;
    else ASSERT_EQ(answer->status, 200) << answer->body;
  }
  ASSERT_GE(refusedAt, 0) << "the log never filled up";
  EXPECT_EQ(server.Call("PUT", path + "T", token, ValueBody("w"))->status, 503);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_EQ(server.Call("PUT", path + "T", token, ValueBody("w"))->status, 204);
  EXPECT_EQ(server.Call("GET", path + "T", token)->status, 200);

  std::string text = ReadFile(audit);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << "line " << lines << ": " << line;
    start = end + 1;
    ++lines;
  }
  // The last two requests were logged whole after the refused ones.
  auto last = nlohmann::json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
  EXPECT_EQ(last.value("action", ""), "get-secret");
  EXPECT_EQ(last.value("status", 0), 200);
}

}  // namespace
}  // namespace tessra::test_support
