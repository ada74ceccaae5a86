/*
 * Exercises the settings file helpers against real folders: the bounded lock wait against a
 * competing flock process, the refusal to create or follow through symbolic links, the permission
 * bits a replaced file keeps, and the refusal of folders and files that another user owns or that
 * group or others can write. SetUp opens a fresh temporary folder through OpenFolder, so each test
 * works through a checked Folder just as the settings code does. A second temporary folder holds
 * link targets outside it. Cases that chown to owner 0 expect that to be the test's own effective
 * user, since the owner check compares against it.
 */
#include "cli/internal/settings/settings_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Process;
using test_support::ModeOf;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

class SettingsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenFolder(dir_.path());
    ASSERT_TRUE(opened && *opened) << (opened ? "missing" : opened.error().message());
    // Moves the Folder out, so its descriptor stays open for as long as the fixture lives.
    folder_ = std::move(**opened);
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // A process that holds the flock on `name` until its standard input ends.
  std::unique_ptr<Process> HoldLock(const std::string& name, const std::string& then = "read x") {
    auto holder = std::make_unique<Process>(
        std::vector<std::string>{"flock", "-x", Path(name), "sh", "-c", "echo held; " + then},
        test_support::Options{.input = std::nullopt});
    // flock(1) takes the lock before it runs the shell, so once "held" is read the lock is already
    // taken when HoldLock returns.
    EXPECT_EQ(holder->ReadLine(), "held");
    return holder;
  }

  TempDir dir_;
  // Link targets live here, outside the folder whose checks are under test.
  TempDir outside_;
  Folder folder_;
};

TEST_F(SettingsFilesTest, LockWaitIsBounded) {
  auto holder = HoldLock("lock");
  const auto start = std::chrono::steady_clock::now();
  // The holder keeps the lock until its input ends, so this wait has to run out.
  auto lock = LockFile(folder_, "lock", 300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "another process holds the settings lock " + Path("lock"));
  // LockFile sleeps up to the deadline and only then gives up, so the wait is never shorter than
  // its bound; the upper bound catches a loop that overruns it.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  holder->Wait();
  // Even with a zero wait, LockFile tries flock once before it compares the clock with the
  // deadline, so a free lock is taken.
  EXPECT_TRUE(LockFile(folder_, "lock", 0ms)) << "free once the holder has ended";
}

TEST_F(SettingsFilesTest, LockIsTakenOnceTheHolderLetsGo) {
  // The holder lets go by itself 0.3 seconds after printing "held"; expecting 200 ms rather than
  // 300 leaves room for the time that passes before start is read.
  auto holder = HoldLock("lock", "sleep 0.3");
  const auto start = std::chrono::steady_clock::now();
  // The pauses double from 1 ms and are capped at 50 ms, so the release is noticed within about 50
  // ms, far inside the 10 s bound.
  auto lock = LockFile(folder_, "lock", 10s);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// A planted symbolic link of the lock's name is refused; nothing is created or locked at its
// target.
TEST_F(SettingsFilesTest, LockNeverFollowsALink) {
  WriteFile(outside_.path() + "/existing", "keep");
  // A dangling link and a link to an existing file must both fail; O_CREAT without O_NOFOLLOW
  // would create the missing target.
  for (const std::string target : {"missing", "existing"}) {
    SCOPED_TRACE(target);
    const std::string link = "lock-" + target;
    fs::create_symlink(outside_.path() + "/" + target, Path(link));
    auto lock = LockFile(folder_, link, 0ms);
    ASSERT_FALSE(lock);
    // ELOOP from O_NOFOLLOW, reported under the link's own path.
    EXPECT_EQ(lock.error().message(), "open " + Path(link) + ": Too many levels of symbolic links");
  }
  EXPECT_FALSE(fs::exists(outside_.path() + "/missing"));
  EXPECT_EQ(ReadFile(outside_.path() + "/existing"), "keep");
  // Neither the contents nor the mode of the existing target changed.
  EXPECT_EQ(ModeOf(outside_.path() + "/existing"), 0644u);
}

TEST_F(SettingsFilesTest, ReplacedFileKeepsOnlyHarmlessPermissionBits) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // ReplaceFile keeps st_mode & 0777, so 04755 gives 0755, 02750 gives 0750 and 07700 gives 0700.
  // A read-only 0400 file is still replaced, because the new contents go to a new file that is
  // renamed over it. Modes with group or other write are left out here because those files are
  // refused.
  const Case cases[] = {
      {0600, 0600},  {0644, 0644},  {0400, 0400},  {04755, 0755},
      {02750, 0750}, {01600, 0600}, {07700, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    WriteFile(Path("file"), "old");
    ASSERT_EQ(chmod(Path("file").c_str(), c.before), 0);
    ASSERT_TRUE(ReplaceFile(folder_, "file", "new"));
    EXPECT_EQ(ReadFile(Path("file")), "new");
    EXPECT_EQ(ModeOf(Path("file")), c.after);
  }
  // With no existing file to copy a mode from, the new one gets 0600.
  ASSERT_TRUE(ReplaceFile(folder_, "fresh", "new"));
  EXPECT_EQ(ModeOf(Path("fresh")), 0600u);
}

// A link to someone else's file is replaced by a file of our own; its target is never written.
TEST_F(SettingsFilesTest, ReplacingALinkLeavesItsTargetAlone) {
  const std::string target = outside_.path() + "/target";
  WriteFile(target, "theirs");
  ASSERT_EQ(chmod(target.c_str(), 04700), 0);
  fs::create_symlink(target, Path("file"));
  // fstatat follows the link, so the mode comes from the target: 04700 & 0777 = 0700. The owner
  // check passes because the test created the target.
  ASSERT_TRUE(ReplaceFile(folder_, "file", "new"));
  // renameat replaces the link entry itself, not what it points to.
  EXPECT_FALSE(fs::is_symlink(Path("file")));
  EXPECT_EQ(ReadFile(Path("file")), "new");
  EXPECT_EQ(ModeOf(Path("file")), 0700u);
  EXPECT_EQ(ReadFile(target), "theirs");
  EXPECT_EQ(ModeOf(target), 04700u);
}

// What another user could have written is neither read nor replaced.
TEST_F(SettingsFilesTest, FilesOthersControlAreRefused) {
  // A uid other than the test's own, so it fails the owner check.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool linked;  // the name is a link to the file
    const char* reason;
  };
  const Case cases[] = {
      {"group-writable", 0620, 0, false, "is writable by group or others"},
      {"other-writable", 0602, 0, false, "is writable by group or others"},
      {"foreign", 0600, kOther, false, "is owned by another user"},
      {"link-to-04777", 04777, 0, true, "is writable by group or others"},
      {"link-to-foreign", 0644, kOther, true, "is owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the linked cases the real file lies outside the folder, and the link carries its name
    // inside the checked folder.
    const std::string file = (c.linked ? outside_.path() : dir_.path()) + "/" + c.name;
    WriteFile(file, "old");
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);  // before chmod, which it would undo
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.linked) fs::create_symlink(file, Path(c.name));
    // Both reads and replacements check the target of a link, yet report the path inside the
    // folder.
    const std::string want = Path(c.name) + " " + c.reason;

    auto read = ReadFileIfExists(folder_, c.name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), want);
    // ReplaceFile checks the existing file before it creates a temporary, so nothing is written.
    auto replaced = ReplaceFile(folder_, c.name, "new");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), want);
    EXPECT_EQ(ReadFile(file), "old");
    EXPECT_EQ(ModeOf(file), c.mode);
    // A link, where there is one, stays in place.
    EXPECT_EQ(fs::is_symlink(Path(c.name)), c.linked);
  }
}

// ReadFileIfExists(dir, name) reaches the same folder check as OpenFolder, so both report the
// folder's own path.
TEST(SettingsFolder, FoldersOthersControlAreRefused) {
  TempDir parent;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* reason;
  };
  // 01777 is refused for its other-write bit; the sticky bit does not spare it.
  const Case cases[] = {
      {"group-writable", 0770, 0, "is writable by group or others"},
      {"other-writable", 01777, 0, "is writable by group or others"},
      {"foreign", 0700, 65534, "is owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = parent.path() + "/" + c.name;
    fs::create_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
    WriteFile(dir + "/file", "old");
    const std::string want = dir + " " + c.reason;
    EXPECT_EQ(OpenFolder(dir).error().message(), want);
    EXPECT_EQ(ReadFileIfExists(dir, "file").error().message(), want);
  }
  // A missing folder is no failure; one that cannot be opened fails as opening the file would.
  auto missing = ReadFileIfExists(parent.path() + "/missing", "file");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  WriteFile(parent.path() + "/plain", "");
  // The parent is a regular file, neither a link nor a folder, so the open fails with ENOTDIR
  // under the path of the file that was asked for.
  EXPECT_EQ(ReadFileIfExists(parent.path() + "/plain", "file").error().message(),
            "open " + parent.path() + "/plain/file: Not a directory");
}

}  // namespace
}  // namespace tessra::settings
