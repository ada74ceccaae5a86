/*
 * Tests the settings file end to end under a temporary HOME. It covers loading with no file, the
 * exact JSON and permissions a save writes, the wording of failures, the order in which
 * ResolveAPIURL picks a URL, the refusal of folders and files that others could write, and
 * concurrent savers. The fixture points HOME at a fresh folder and removes TESSRA_API_URL, so each
 * test starts with no settings and the built-in default URL. Cases that set owner 0 expect that to
 * be the test's effective user.
 */
#include "cli/internal/settings/settings.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "cli/internal/settings/default_api_url.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tessra::settings {
namespace {

using test_support::ModeOf;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// Gives "ok" on success, so a failure's message shows up in the assertion output.
std::string ErrorOf(const Result<void>& result) { return result ? "ok" : result.error().message(); }

class SettingsTest : public ::testing::Test {
 protected:
  TempDir home_;
  // Members are built in declaration order, so home_ exists before HOME is set to its path and
  // before dir_ and file_ are derived from it.
  ScopedEnv home_env_{"HOME", home_.path()};
  ScopedEnv api_url_env_{"TESSRA_API_URL", std::nullopt};
  std::string dir_ = home_.path() + "/.tessra";
  std::string file_ = dir_ + "/config.json";
};

TEST_F(SettingsTest, NoFileReadsAsEmptyAndCreatesNothing) {
  auto config = LoadFileConfig();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->Projects.empty());
  EXPECT_FALSE(GetProjectSettings("p"));
  // Loading only reads; the folder is made only by a save.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(SettingsTest, SavedFileHasTheExactFormatAndPermissions) {
  ASSERT_EQ(ErrorOf(SaveProjectSettings("b", "https://b.example", "")), "ok");
  ASSERT_EQ(ErrorOf(SaveProjectSettings("a", "https://a.example/", "dev-a")), "ok");
  // std::map keeps projects sorted, so "a" comes before "b" although it was saved second. The
  // expected text has a two-space indent, leaves out the member when the device id is empty, and
  // has no newline at the end.
  EXPECT_EQ(ReadFile(file_),
            "{\n  \"projects\": {\n"
            "    \"a\": {\n      \"apiUrl\": \"https://a.example/\",\n"
            "      \"deviceId\": \"dev-a\"\n    },\n"
            "    \"b\": {\n      \"apiUrl\": \"https://b.example\"\n    }\n"
            "  }\n}");
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(file_), 0600u);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.insert(entry.path().filename());
  }
  // The temporary file is gone once it has been renamed; the lock file stays.
  EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.json.lock"}));

  // Saving again replaces both fields; an empty device id drops the member.
  ASSERT_EQ(ErrorOf(SaveProjectSettings("a", "https://new", "")), "ok");
  auto a = GetProjectSettings("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->APIURL, "https://new");
  EXPECT_EQ(a->DeviceID, "");
  EXPECT_EQ(ReadFile(file_).find("deviceId"), std::string::npos);
}

TEST_F(SettingsTest, RewriteKeepsTheModeOfTheExistingFile) {
  ASSERT_EQ(ErrorOf(SaveProjectSettings("p", "u", "d")), "ok");
  // 0640 has no group write bit, so the check allows it and the rewrite copies it.
  chmod(file_.c_str(), 0640);
  ASSERT_EQ(ErrorOf(SaveProjectSettings("p", "u", "d")), "ok");
  EXPECT_EQ(ModeOf(file_), 0640u);
}

TEST_F(SettingsTest, FailuresCarryTheirContext) {
  std::filesystem::create_directories(dir_);
  WriteFile(file_, "{\"projects\": [");
  auto loaded = LoadFileConfig();
  ASSERT_FALSE(loaded);
  // rfind from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(loaded.error().message().rfind("parsing config: ", 0), 0u) << loaded.error().message();
  // Saving loads first, so it fails with the same error and leaves the broken file as it was.
  EXPECT_EQ(ErrorOf(SaveProjectSettings("p", "u", "")), loaded.error().message());
  EXPECT_EQ(ReadFile(file_), "{\"projects\": [");  // left as it was
  EXPECT_FALSE(GetProjectSettings("p"));

  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);
  // Opening a folder for reading succeeds; the read then fails with EISDIR.
  EXPECT_EQ(LoadFileConfig().error().message(),
            "reading config: read " + file_ + ": Is a directory");

  std::string plain = home_.path() + "/plain";
  WriteFile(plain, "");
  ScopedEnv file_as_home("HOME", plain);
  // HOME is a regular file, so opening it as the parent folder fails with ENOTDIR; the message
  // names the file that was asked for.
  EXPECT_EQ(ErrorOf(SaveProjectSettings("p", "u", "")),
            "reading config: open " + plain + "/.tessra/config.json: Not a directory");
}

TEST_F(SettingsTest, HomeMustBeSet) {
  // An unset HOME and an empty one fail the same way.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset("HOME", home);
    EXPECT_EQ(ConfigDir().error().message(), "$HOME is not defined");
    EXPECT_EQ(LoadFileConfig().error().message(), "$HOME is not defined");
    EXPECT_EQ(ErrorOf(SaveProjectSettings("p", "u", "")), "$HOME is not defined");
    // Resolving never fails; without HOME it skips the saved URL.
    EXPECT_EQ(ResolveAPIURL("p", ""), kDefaultAPIURL);
  }
}

TEST_F(SettingsTest, ResolveAPIURLOrder) {
  ASSERT_EQ(ErrorOf(SaveProjectSettings("saved", "https://saved/", "")), "ok");
  ASSERT_EQ(ErrorOf(SaveProjectSettings("blank", "", "d")), "ok");
  struct Case {
    const char* project;
    const char* override;
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"saved", "https://flag//", "https://env", "https://flag//"},
      {"saved", "", "https://env", "https://saved/"},
      {"blank", "", "https://env", "https://env"},  // an empty saved URL does not count
      {"other", "", "https://env", "https://env"},
      {"other", "", "", std::string(kDefaultAPIURL)},
      {"other", "", std::nullopt, std::string(kDefaultAPIURL)},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TESSRA_API_URL", c.env);
    EXPECT_EQ(ResolveAPIURL(c.project, c.override), c.want) << c.project << " " << c.override;
  }
  // An unreadable file falls through as well.
  WriteFile(file_, "not json");
  ScopedEnv env("TESSRA_API_URL", "https://env");
  // The file does not parse, so the saved URL is skipped as if there were none.
  EXPECT_EQ(ResolveAPIURL("saved", ""), "https://env");
}

// A folder or file that another user could have written is ignored by every reader and refused
// by every saver, which leave it as it was.
TEST_F(SettingsTest, SettingsOthersControlAreIgnoredAndKept) {
  const std::string saved = "{\"projects\": {\"p\": {\"apiUrl\": \"https://saved\"}}}";
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    mode_t file_mode;
    uid_t file_owner;
    bool folder_refused;  // else the file is
    const char* reason;
  };
  constexpr uid_t kOther = 65534;
  // 04606 mixes a set-id bit with other write; the check still catches the other-write bit.
  const Case cases[] = {
      {"group-writable folder", 0770, 0, 0600, 0, true, "is writable by group or others"},
      {"other-writable folder", 0703, 0, 0600, 0, true, "is writable by group or others"},
      {"foreign folder", 0700, kOther, 0600, 0, true, "is owned by another user"},
      {"group-writable file", 0700, 0, 0660, 0, false, "is writable by group or others"},
      {"other-writable file", 0700, 0, 04606, 0, false, "is writable by group or others"},
      {"foreign file", 0700, 0, 0644, kOther, false, "is owned by another user"},
  };
  ScopedEnv env("TESSRA_API_URL", "https://env");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh folder, since the previous case left a foreign owner or an
    // open mode behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    WriteFile(file_, saved);
    // chown before chmod, which it would undo
    ASSERT_EQ(chown(file_.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(chmod(file_.c_str(), c.file_mode), 0);
    ASSERT_EQ(chown(dir_.c_str(), c.dir_owner, 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.dir_mode), 0);
    const std::string refused = (c.folder_refused ? dir_ : file_) + " " + c.reason;

    EXPECT_EQ(LoadFileConfig().error().message(), "reading config: " + refused);
    EXPECT_FALSE(GetProjectSettings("p"));
    EXPECT_EQ(ResolveAPIURL("p", ""), "https://env");
    // Saving fails while loading, with the same message a plain load gives.
    EXPECT_EQ(ErrorOf(SaveProjectSettings("p", "https://new", "")), "reading config: " + refused);

    EXPECT_EQ(ReadFile(file_), saved);
    EXPECT_EQ(ModeOf(file_), c.file_mode);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.insert(entry.path().filename());
    }
    std::set<std::string> want = {"config.json"};
    // The lock file shows that the save got past opening the folder before the file was refused.
    if (!c.folder_refused) want.insert("config.json.lock");  // the folder itself is ours
    EXPECT_EQ(names, want) << "nothing created in a folder that others control";
  }
}

// Many processes save different projects at once: every update survives, and a reader never
// sees a file that does not parse.
TEST_F(SettingsTest, ConcurrentSavesAllSurvive) {
  // 12 writers saving 8 distinctly named projects each should end with 96 entries; a lost update
  // would leave fewer.
  constexpr int kWriters = 12;
  constexpr int kSavesEach = 8;
  pid_t reader = fork();
  if (reader == 0) {
    // 2000 loads run while the writers rename; a single failure means a reader saw a file that
    // does not parse.
    for (int i = 0; i < 2000; ++i) {
      // _exit ends the forked child without running exit handlers or test reporting inherited from
      // the parent.
      if (!LoadFileConfig()) _exit(1);
    }
    _exit(0);
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int s = 0; s < kSavesEach; ++s) {
        std::string project = fmt::format("p{}-{}", w, s);
        if (!SaveProjectSettings(project, fmt::format("https://{}", project), "d")) _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a load failed while saving";
  auto config = LoadFileConfig();
  ASSERT_TRUE(config);
  // All 96 survive only if no save's load-modify-save overwrote another's.
  EXPECT_EQ(config->Projects.size(), static_cast<size_t>(kWriters * kSavesEach));
}

}  // namespace
}  // namespace tessra::settings
