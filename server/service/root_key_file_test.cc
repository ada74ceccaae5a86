/*
 * Tests the root key file functions against real files in a temporary folder. Creation gives a
 * 0600 file of 32 bytes, and a second creation fails and leaves it untouched. Reading refuses
 * missing, wrongly sized and data-folder keys. The data-folder check is exercised on real paths,
 * so dotted names, folders not yet made, look-alike sibling names and links are all judged by
 * where the file really is.
 */
#include "server/service/root_key_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tessra::server::service {
namespace {

using test_support::TempDir;

TEST(RootKeyFile, CreatedOnceWith32PrivateBytes) {
  TempDir dir;
  std::string path = dir.path() + "/root-key";
  ASSERT_TRUE(CreateRootKeyFile(path)) << "first";
  EXPECT_EQ(test_support::ModeOf(path), 0600u);
  std::string bytes = test_support::ReadFile(path);
  EXPECT_EQ(bytes.size(), 32u);

  auto again = CreateRootKeyFile(path);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("exists already"), std::string::npos);
  // The failed second create must leave the first key's bytes exactly as they were.
  EXPECT_EQ(test_support::ReadFile(path), bytes) << "never replaced";

  auto key = ReadRootKeyFile(path, dir.path() + "/data");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->view(), bytes);
  // Two separate reads give the same id, since the id depends only on the key's bytes.
  EXPECT_EQ(RootKeyId(*key), RootKeyId(*ReadRootKeyFile(path, dir.path() + "/data")));
  // The id must not carry the key's first four bytes in the clear.
  EXPECT_EQ(RootKeyId(*key).find(bytes.substr(0, 4)), std::string::npos);
}

TEST(RootKeyFile, ReadingRefusesEveryBadFile) {
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // nullopt: no file
    std::string keyPath;                  // relative to the test folder
    std::string dataDir;                  // relative to the test folder
    std::string error;                    // part of the message
  };
  // A nullopt contents writes no file, so the last case is refused by the path check before the
  // missing file is ever looked at.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "key", "data", "does not exist"},
      {"empty", "", "key", "data", "exactly 32 bytes, but it holds 0"},
      {"short", std::string(31, 'k'), "key", "data", "but it holds 31"},
      {"long", std::string(33, 'k'), "key", "data", "but it holds more"},
      {"inside the data folder", std::string(32, 'k'), "data/key", "data", "inside the data folder"},
      {"inside a data folder named with dots", std::string(32, 'k'), "data/key", "data/../data/",
       "inside the data folder"},
      {"inside a data folder not made yet", std::nullopt, "new/key", "new", "inside the data folder"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case gets a fresh folder with data/ already made, so cases cannot see each other's
    // files.
    ASSERT_EQ(mkdir((dir.path() + "/data").c_str(), 0700), 0);
    std::string keyPath = dir.path() + "/" + c.keyPath;
    if (c.contents) test_support::WriteFile(keyPath, *c.contents);
    auto key = ReadRootKeyFile(keyPath, dir.path() + "/" + c.dataDir);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().message().find(c.error), std::string::npos)
        << c.name << ": " << key.error().message();
    // Reading a missing key file must never create one.
    if (!c.contents) {
      EXPECT_NE(access(keyPath.c_str(), F_OK), 0) << c.name << ": never made";
    }
  }
}

TEST(RootKeyFile, AKeyBesideADataFolderNotMadeYetIsRead) {
  TempDir dir;
  std::string path = dir.path() + "/root-key";
  ASSERT_TRUE(CreateRootKeyFile(path));
  EXPECT_TRUE(ReadRootKeyFile(path, dir.path() + "/not/yet/made"));
  // A sibling whose name starts like the data folder is not inside it.
  EXPECT_TRUE(ReadRootKeyFile(path, dir.path() + "/root"));
}

// The link itself lies outside data/ but resolves into it; only the real-path comparison catches
// it.
TEST(RootKeyFile, ALinkIntoTheDataFolderIsRefused) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/data").c_str(), 0700), 0);
  ASSERT_TRUE(CreateRootKeyFile(dir.path() + "/data/key"));
  ASSERT_EQ(symlink((dir.path() + "/data/key").c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_FALSE(ReadRootKeyFile(dir.path() + "/link", dir.path() + "/data"));
}

}  // namespace
}  // namespace tessra::server::service
