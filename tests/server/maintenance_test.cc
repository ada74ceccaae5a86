// The maintenance commands around a data folder: backup while writes go on, restore into an
// empty folder only, root key rotation, a wrong root key refused before listening, and the
// audit lines of each.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/text.h"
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

std::vector<nlohmann::json> AuditLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  const std::string text = ReadFile(path);
  for (std::string_view line : shared::SplitLines(text)) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

// A command that changes the data writes a begin line before it does, and a done line with its
// exit status and the same id; a read or a refusal before any change, a done line alone.
TEST(Maintenance, CommandsAuditABeginLineBeforeAChangeAndADoneLine) {
  const TempDir dir;
  const std::string data = dir.path() + "/data", key = dir.path() + "/root.key";
  const std::string log = data + "/audit.log";
  struct Step {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> phases;
  };
  const Step steps[] = {
      {{"init", "--data", data, "--root-key-file", key}, 0, {"begin", "done"}},
      {{"init", "--data", data, "--root-key-file", dir.path() + "/other.key"}, 1, {"done"}},
      {{"backup", "--data", data, dir.path() + "/backup.db"}, 0, {"done"}},
      {{"rotate-root-key", "--data", data, "--root-key-file", key, "--new-root-key-file",
        dir.path() + "/new.key"},
       0,
       {"begin", "done"}},
      // No key file there: refused before anything changes.
      {{"rotate-root-key", "--data", data, "--root-key-file", dir.path() + "/absent.key",
        "--new-root-key-file", dir.path() + "/newer.key"},
       1,
       {"done"}},
  };
  size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    const Outcome outcome = RunServer(step.args);
    EXPECT_EQ(outcome.status, step.status) << outcome.err;
    const auto lines = AuditLines(log);
    ASSERT_EQ(lines.size(), seen + step.phases.size()) << ReadFile(log);
    for (size_t i = 0; i < step.phases.size(); ++i) {
      const nlohmann::json& line = lines[seen + i];
      EXPECT_EQ(line.value("action", ""), step.args[0]) << line;
      EXPECT_EQ(line.value("phase", ""), step.phases[i]) << line;
      EXPECT_EQ(line.value("id", ""), lines[seen].value("id", "")) << line;
      EXPECT_EQ(line.value("actor", ""), "admin") << line;
      // A begin line has no status; a done line has the exit status (0 may be left out).
      if (step.phases[i] == "begin") {
        EXPECT_FALSE(line.contains("status")) << line;
      } else {
        EXPECT_EQ(line.value("status", 0), step.status) << line;
      }
    }
    EXPECT_EQ(lines.back().value("phase", ""), "done");
    if (seen > 0) {
      EXPECT_NE(lines[seen].value("id", ""), lines[seen - 1].value("id", ""));
    }
    seen = lines.size();
  }
}

// Without its begin line a command changes nothing: no key, no folder.
TEST(Maintenance, ACommandWhoseBeginLineCannotBeWrittenChangesNothing) {
  const TempDir dir;
  const std::string data = dir.path() + "/data", key = dir.path() + "/root.key";
  const Outcome refused =
      RunServer({"init", "--data", data, "--root-key-file", key, "--audit-log", "/dev/full"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("tessra-server init: no audit line could be written to /dev/full, "
                              "so nothing was changed: ",
                              0),
            0u)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(key));
  EXPECT_FALSE(std::filesystem::exists(data));

  ServedFolder folder;
  const std::string backup = folder.path("backup.db");
  ASSERT_EQ(RunServer({"backup", "--data", folder.data(), backup}).status, 0);
  const std::string restored = folder.path("restored");
  EXPECT_EQ(RunServer({"restore", backup, "--data", restored, "--audit-log", "/dev/full"}).status,
            1);
  EXPECT_FALSE(std::filesystem::exists(restored));
}

// A failed restore leaves its lines in the folder it was to fill, which can still be filled.
TEST(Maintenance, AFailedRestoreLeavesOnlyItsAuditLines) {
  ServedFolder folder;
  const std::string backup = folder.path("good.db");
  ASSERT_EQ(RunServer({"backup", "--data", folder.data(), backup}).status, 0);
  WriteFile(folder.path("junk.db"), "junk");
  const std::string empty = folder.path("empty");
  std::filesystem::create_directory(empty);
  EXPECT_EQ(RunServer({"restore", folder.path("junk.db"), "--data", empty}).status, 1);
  EXPECT_EQ(FilesUnder(empty).size(), 1u);
  Outcome restored = RunServer({"restore", backup, "--data", empty});
  EXPECT_EQ(restored.status, 0) << restored.err;
  const auto lines = AuditLines(empty + "/audit.log");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].value("status", 0), 1);
  EXPECT_EQ(lines[3].value("status", 0), 0);
  EXPECT_NO_THROW(RunningServer({"serve", "--data", empty, "--root-key-file", folder.root_key(),
                                 "--listen", "127.0.0.1:0"}));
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
