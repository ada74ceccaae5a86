// The operator's commands around a data folder: backup while writes go on, restore into an
// empty folder only, root key rotation, and a wrong root key refused before listening.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

// The files of a data folder but its audit log, where each maintenance command adds its line.
std::map<std::string, std::string> DatabaseFiles(const std::string& dir) {
  auto files = FilesUnder(dir);
  files.erase(dir + "/audit.log");
  return files;
}

TEST(Maintenance, BackupWhileServingThenRestoreAndServe) {
  ServedFolder folder;
  auto server = folder.Serve();
  const std::string token = server->EnrollDevice("saved", "admin").access_token;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(server->Call("PUT", SecretPath("saved", fmt::format("before{}", i)), token,
                           fmt::format(R"({{"value":"v{}"}})", i))->status, 204);
  }
  std::atomic<bool> stop = false;
  std::atomic<int> written = 0;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      auto put = server->Call("PUT", SecretPath("saved", fmt::format("during{}", i % 50)), token,
                              R"({"value":"busy"})");
      if (put && put->status == 204) ++written;
    }
  });
  while (written < 5) std::this_thread::yield();
  const std::string backup = folder.path("backup.db");
  Outcome backed_up = RunServer({"backup", "--data", folder.data(), backup});
  stop = true;
  writer.join();
  ASSERT_EQ(backed_up.status, 0) << backed_up.err;
  EXPECT_EQ(ModeOf(backup) & 077, 0u) << "a backup is the owner's alone";

  // Restore refuses a folder that holds anything, and leaves it as it was.
  const std::string busy = folder.path("busy");
  std::filesystem::create_directory(busy);
  WriteFile(busy + "/notes.txt", "keep me");
  for (const std::string& target : {folder.data(), busy}) {
    const auto files = DatabaseFiles(target);
    Outcome refused = RunServer({"restore", backup, "--data", target});
    EXPECT_NE(refused.status, 0) << target;
    EXPECT_FALSE(refused.err.empty()) << target;
    EXPECT_EQ(refused.out, "") << target;
    if (target == busy) {
      EXPECT_EQ(DatabaseFiles(target), files);
    }
  }

  // Into an empty (absent) folder, served with the same root key on its own port.
  const std::string restored = folder.path("restored");
  Outcome done = RunServer({"restore", backup, "--data", restored});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("revoke"), std::string::npos) << "warns that revocations are undone";
  RunningServer copy({"serve", "--data", restored, "--root-key-file", folder.root_key(),
                      "--listen", "127.0.0.1:0"});
  for (int i = 0; i < 10; ++i) {
    auto read = copy.Call("GET", SecretPath("saved", fmt::format("before{}", i)), token);
    EXPECT_EQ(JsonMember(read->body, "value"), fmt::format("v{}", i)) << read->body;
  }
  // Writes under way during the backup are each there whole or not at all.
  for (int i = 0; i < 50; ++i) {
    auto read = copy.Call("GET", SecretPath("saved", fmt::format("during{}", i)), token);
    if (read->status != 404) {
      EXPECT_EQ(JsonMember(read->body, "value"), "busy") << read->body;
    }
  }
  EXPECT_EQ(copy.Call("PUT", SecretPath("saved", "in-copy"), token, R"({"value":"x"})")->status,
            204);
  EXPECT_EQ(server->Call("GET", SecretPath("saved", "in-copy"), token)->status, 404)
      << "the copy is apart from the original";
}

TEST(Maintenance, RotateRootKeyThenServeWithTheNewKeyOnly) {
  ServedFolder folder;
  std::string token;
  {
    auto server = folder.Serve();
    token = server->EnrollDevice("rotating", "admin").access_token;
    ASSERT_EQ(server->Call("PUT", SecretPath("rotating", "s"), token, R"({"value":"kept"})")
                  ->status, 204);
    // Refused while a server holds the folder.
    Outcome busy = RunServer({"rotate-root-key", "--data", folder.data(), "--root-key-file",
                              folder.root_key(), "--new-root-key-file", folder.path("early.key")});
    EXPECT_NE(busy.status, 0);
    EXPECT_FALSE(std::filesystem::exists(folder.path("early.key")));
    server->Stop();
  }
  const std::string new_key = folder.path("new.key");
  Outcome rotated = RunServer({"rotate-root-key", "--data", folder.data(), "--root-key-file",
                               folder.root_key(), "--new-root-key-file", new_key});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rotated.out, m, std::regex("the old key was (\\S+)\n")))
      << rotated.out;
  const std::string old_id = m[1];
  EXPECT_EQ(ReadFile(new_key).size(), 32u);
  EXPECT_EQ(ModeOf(new_key), 0600u);
  EXPECT_NE(ReadFile(new_key), ReadFile(folder.root_key()));

  Outcome old = RunServer(folder.ServeArgs());
  EXPECT_NE(old.status, 0);
  EXPECT_EQ(old.out, "") << "refused before listening";
  EXPECT_NE(old.err.find("wrong root key"), std::string::npos) << old.err;
  EXPECT_NE(old.err.find("the key given is " + old_id), std::string::npos) << old.err;

  auto server = folder.Serve({}, new_key);
  auto read = server->Call("GET", SecretPath("rotating", "s"), token);
  EXPECT_EQ(JsonMember(read->body, "value"), "kept") << read->body;
  EXPECT_NO_THROW(server->EnrollDevice("after-rotation", "admin"));
}

TEST(Maintenance, AWrongRootKeyIsRefusedBeforeListeningAndChangesNothing) {
  ServedFolder folder;
  {
    auto server = folder.Serve();
    server->EnrollDevice("locked-away", "admin");
    server->Stop();
  }
  const auto before = DatabaseFiles(folder.data());
  const std::string wrong = folder.path("wrong.key");
  std::string bytes = ReadFile(folder.root_key());
  bytes[0] = static_cast<char>(bytes[0] ^ 1);  // one bit off
  WriteFile(wrong, bytes);
  chmod(wrong.c_str(), 0600);

  Outcome refused = RunServer(folder.ServeArgs({}, wrong));
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("wrong root key"), std::string::npos) << refused.err;
  EXPECT_EQ(DatabaseFiles(folder.data()), before) << "the data folder is unchanged";
  // The right key still opens it.
  EXPECT_NO_THROW(folder.Serve());
}

}  // namespace
}  // namespace tessra::test_support
